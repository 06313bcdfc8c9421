/*
 * Connects the page's update commands to the update module and carries an update across a restart.
 * Checks and downloads take their addresses and key from the app's state; an install gets
 * callbacks that record the pending update in the settings and note the executable to restart
 * into. One mutex guards that path, shared by the install and the exit, while another keeps an
 * install and the closing apart. At exit, finish_install_in_progress must run before
 * restart_if_asked, and the next start settles the record.
 */
#include "app/commands_update.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "app/commands.h"
#include "runtime/log.h"
#include "runtime/version.h"
#include "settings/prefs.h"
#include "telemetry/telemetry.h"
#include "update/check.h"
#include "update/route.h"
#include "update/tool.h"

namespace app {
namespace {

// Guards g_restart_into only and is held just for one copy or assignment, so the restart callback
// can take it while its install holds g_installing.
std::mutex g_lock;
std::optional<std::filesystem::path> g_restart_into;
// Held while an install runs on its worker; once the app is closing no install starts.
std::mutex g_installing;
// Read and written only with g_installing held.
bool g_closing = false;

// The releases list, the feed, the trust anchor and the key from the state's endpoints; the
// page for a manual download is the build's own.
update::Sources sources(AppState& state) {
  Endpoints e = endpoints_of(state);
  update::Sources s = update::built_in_sources(e.updater_pubkey);
  s.releases_api = e.releases;
  s.feed_url = e.feed;
  s.ca_file = e.ca_file;
  return s;
}

// update_result goes straight to telemetry, which records nothing until its state exists.
update::TrackUpdateResult tracker() {
  // The telemetry state is looked up on each call, not captured, so a tracker made before
  // telemetry has started works once it has.
  return [](const std::string& from, const std::string& to, const std::string& outcome) {
    if (auto* t = telemetry::state())
      telemetry::track(*t, "update_result", Json{{"from", from}, {"to", to}, {"outcome", outcome}});
  };
}

void log(const std::string& line) { runtime::log_line(line); }

runtime::Result<cli::CliCommand> copy_cli(Invocation& inv) {
  // The lock ends with this function: callers work on their own copy, and a long check or CLI
  // update does not keep others from the command.
  auto lock = inv.state->cli.lock();
  if (!lock) return std::move(lock).take_error();
  return **lock;
}

std::filesystem::path running_executable() {
  std::error_code ec;
  // On Linux this link names the running process's own file, whatever argv[0] says. With the
  // error_code overload a failed read gives an empty path instead of an exception.
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

}  // namespace

// Each level's type is tested before it is read, so a configuration of another shape gives nullopt
// and no exception: {"updater":{"pubkey":"abc"}} gives "abc", while a pubkey of 5 gives nullopt.
std::optional<std::string> updater_pubkey(const nlohmann::json& plugins) {
  if (!plugins.is_object()) return std::nullopt;
  auto u = plugins.find("updater");
  if (u == plugins.end() || !u->is_object()) return std::nullopt;
  auto k = u->find("pubkey");
  if (k == u->end() || !k->is_string()) return std::nullopt;
  return k->get<std::string>();
}

void record_pending_update(const std::optional<update::PendingUpdate>& p) {
  // With no update the patch still names pendingUpdate, with null as its value; leaving the key
  // out would ask for no change at all.
  nlohmann::json value = nullptr;
  if (p) value = nlohmann::json{{"from", p->from}, {"to", p->to}};
  // The app's own bookkeeping, told to no one: a damaged settings file is left byte for byte for
  // the user's next change of the settings, which keeps its bytes aside and says where.
  auto patched = settings::patch_sound_windows_settings(nlohmann::json{{"pendingUpdate", value}});
  if (!patched) log("tallyfox: failed to record the pending update: " + patched.error());
}

void reconcile_pending_update(const std::string& running_version) {
  update::reconcile_pending_update(running_version, settings::read_windows_settings(), record_pending_update,
                                   tracker());
}

void finish_install_in_progress() {
  // Waits for a running install to let go. The flag is set under the same lock, so an install
  // still queued behind this one finds it set and refuses.
  std::lock_guard wait(g_installing);
  g_closing = true;
}

void restart_if_asked(const std::vector<std::string>& args) {
  std::optional<std::filesystem::path> into;
  {
    std::lock_guard l(g_lock);
    into = g_restart_into;
  }
  if (!into) return;
  std::vector<char*> argv;
  // argv holds bare pointers into program and rest, so both must stay alive and unchanged until
  // execv; rest is complete before the first pointer into it is taken.
  std::string program = into->string();
  argv.push_back(program.data());
  // The new path takes the place of args[0] and the other arguments are kept: {"old", "--x"}
  // becomes {path, "--x"}. With one argument or none, rest is empty.
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  for (auto& a : rest) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  // A successful execv never returns, so this line means failure; end_process then goes on to end
  // the process as usual.
  log(std::string("tallyfox: failed to restart into the update: ") + std::strerror(errno));
}

void register_update_commands() {
  set_body("check_updates", [](Invocation& inv) -> runtime::Result<Json> {
    auto command = copy_cli(inv);
    if (!command) return std::move(command).take_error();
    auto src = sources(*inv.state);
    update::CheckSetup setup;
    setup.current_version = runtime::kAppVersion;
    setup.route = update::choose_route(update::probe_route_facts(src.pubkey));
    setup.releases_page = src.releases_page;
    setup.cache_path = update::update_cache_path();
    setup.releases.api_base = src.releases_api;
    setup.releases.ca_file = src.ca_file;
    setup.ready_to_install = update::download_held();
    setup.log = log;
    // What the check finds goes to the page as a status; the only error returned here is the
    // failed copy of the CLI command above.
    auto status = update::run_update_check(inv.args["force"].get<bool>(), *command, setup);
    return update::to_json(status);
  });

  set_body("update_cli", [](Invocation& inv) -> runtime::Result<Json> {
    auto command = copy_cli(inv);
    if (!command) return std::move(command).take_error();
    auto ran = update::update_cli(*command,
                                  [](const nlohmann::json& e) { shell::emit("tallyfox://cli-update", e); });
    if (!ran) return runtime::fail(ran.error());
    return Json(nullptr);
  });

  set_body("download_update", [](Invocation& inv) -> runtime::Result<Json> {
    auto src = sources(*inv.state);
    update::DownloadSetup setup;
    setup.feed_url = src.feed_url;
    setup.pubkey = src.pubkey;
    setup.running = runtime::kAppVersion;
    setup.ca_file = src.ca_file;
    setup.track = tracker();
    auto done = update::download_app_update(setup);
    if (!done) return runtime::fail(done.error());
    return Json(nullptr);
  });

  set_body("install_update", [](Invocation&) -> runtime::Result<Json> {
    // Taken before g_closing is read and kept until the install returns. Testing the flag first
    // and locking afterwards would let the exit slip in between.
    std::lock_guard installing(g_installing);
    if (g_closing) return runtime::fail("TallyFox is closing; the update was not installed.");
    update::InstallSetup setup;
    setup.executable = running_executable();
    setup.record = record_pending_update;
    setup.track = tracker();
    setup.restart = [](const std::filesystem::path& exe) -> runtime::Status {
      {
        std::lock_guard l(g_lock);
        // Only noted here, and before the exit is requested: restart_if_asked reads it after the
        // event loop has ended.
        g_restart_into = exe;
      }
      shell::request_exit(0);
      return {};
    };
    auto done = update::install_downloaded_update(setup);
    if (!done) return runtime::fail(done.error());
    return Json(nullptr);
  });
}

}  // namespace app
