#include "app/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/app.h"
#include "app/commands.h"
#include "app/state.h"
#include "cli/cli.h"
#include "fx/fx.h"
#include "json/json.h"
#include "platform/folders.h"
#include "runtime/log.h"
#include "settings/config.h"
#include "shell/context.h"
#include "shell/gtk/gtk_shell.h"

namespace app {
namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
constexpr int kStartupFailure = 101;

std::string g_version;

struct ContextJob {
  const shell::AssetTable* assets;
  std::optional<runtime::Result<shell::AppContext>> result;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "tallyfox-ctx");
  try {
    job->result.emplace(shell::build_app_context(*job->assets));
  } catch (const std::exception& e) {
    job->result.emplace(runtime::fail(e.what()));
  }
  return nullptr;
}

}  // namespace

std::string app_version() { return g_version; }

void register_all_commands() {
  register_shell_commands();
  register_usage_commands();
  register_tray_commands();
  register_settings_commands();
  register_quota_commands();
  register_dock_commands();
  register_update_commands();
  register_telemetry_commands();
}

runtime::Status setup_hook(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--quit") {
      shell::request_exit(0);
      return {};
    }
  }
  auto state = std::make_shared<AppState>();
  if (auto cli = state->cli.lock()) **cli = cli::resolve_cli_command();
  {
    auto config = state->config.lock();
    if (config) **config = settings::load_config_map();
  }
  {
    auto rates = state->fx_rates.lock();
    if (rates) **rates = fx::load_fx_cache();
  }
  shell::manage(state);

  if (auto* b = shell::backend(); b && b->has_window("popover")) (void)b->hide_window("popover");
  return {};
}

void on_run_event(shell::ExitRequest& request) {
  // The app lives in the tray: closing its last window does not end it.
  if (!request.code) {
    request.prevent = true;
    return;
  }
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

  ContextJob job{&shell::embedded_assets(), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return kStartupFailure;
  }
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "tallyfox: the generated application context failed during its creation: %s\n",
                 job.result ? job.result->error().c_str() : "no result");
    return kStartupFailure;
  }
  shell::AppContext context = std::move(*job.result).value();
  g_version = context.package.version;

  register_all_commands();

  shell::gtk::RunOptions options;
  options.context = std::move(context);
  options.invoke_handler = invoke_handler;
  options.setup_hook = [args] { return setup_hook(args); };
  options.on_exit_request = on_run_event;
  const char* automation = std::getenv("TALLYFOX_AUTOMATION");
  options.automation = automation && std::string_view(automation) == "1";
  return shell::gtk::run(std::move(options));
}

}  // namespace app
