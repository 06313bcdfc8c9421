#include "app/run.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/commands_dock.h"
#include "app/commands_update.h"
#include "app/second_instance.h"
#include "app/state.h"
#include "app/wiring.h"
#include "cli/cli.h"
#include "dock/dock.h"
#include "dock/prefs.h"
#include "fx/fx.h"
#include "json/json.h"
#include "platform/autostart.h"
#include "platform/folders.h"
#include "platform/notifier.h"
#include "platform/process.h"
#include "platform/secret_store.h"
#include "platform/single_instance.h"
#include "platform/system_watcher.h"
#include "runtime/in_flight.h"
#include "runtime/log.h"
#include "runtime/pool.h"
#include "runtime/version.h"
#include "settings/config.h"
#include "settings/provider_keys.h"
#include "settings/temporaries.h"
#include "shell/context.h"
#include "shell/gtk/gtk_shell.h"
#include "telemetry/telemetry.h"
#include "tray/tray.h"
#include "usage/terminals.h"

namespace app {
namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
// How long the children still running at exit get after SIGTERM before SIGKILL.
constexpr auto kChildrenGrace = std::chrono::seconds{1};
// How long an exit waits for the writes already asked for; one the bound cuts leaves the old
// file whole and no temporary or lock file.
constexpr auto kWritesBound = std::chrono::seconds{5};
// The tool runs a dead instance left behind get this long after SIGTERM at the next start.
constexpr auto kLeftRunsGrace = std::chrono::seconds{2};
// Named after the application identifier; the running instance listens here.
constexpr const char* kInstanceName = "org.dunmarrow.tallyfox-menubar";
std::unique_ptr<platform::InstanceHold> g_instance;  // held for the whole run
std::filesystem::path g_children_record;             // the live tool runs, for the next start
std::vector<unsigned char> g_tray_mark;              // the configured 32 x 32 tray image

enum class Claim { First, HandedOver, Failed, OtherUsers };

// Started with SIGHUP ignored (nohup), the app must outlive its terminal with everything it runs.
// Its web and network processes do not inherit the ignored signal: GLib's spawn, which the web
// engine starts them with, puts SIGHUP back to its default in the child. It keeps the signal mask
// though, and they share the terminal job's process group, so the hang-up the shell sends the job
// would end them. Blocked here, before any thread starts, it is blocked in every thread and in
// every process they start; here the signal stays ignored as well.
void keep_an_ignored_hangup_for_children() {
  struct sigaction current {};
  if (::sigaction(SIGHUP, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) return;
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
}

// The name of the user with this uid, as `sudo -u` takes it.
std::string user_name(uid_t uid) {
  if (auto entry = platform::user_entry(uid); entry && !entry->name.empty()) return entry->name;
  return "#" + std::to_string(uid);
}

// The primary group of the user with this uid; for one without an entry, the group of their
// folder `folder`.
gid_t primary_group(uid_t uid, const std::filesystem::path& folder) {
  if (auto entry = platform::user_entry(uid)) return entry->group;
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 ? st.st_gid : static_cast<gid_t>(uid);
}

// How a person would type the program's name: as it was started.
std::string program_name(const std::vector<std::string>& args) {
  return usage::shell_word(args.empty() ? std::string("tallyfox-menubar")
                                        : std::filesystem::path(args[0]).filename().string());
}

bool asks_to_quit(const std::vector<std::string>& args) {
  return std::find(args.begin() + std::min<std::size_t>(1, args.size()), args.end(), "--quit") != args.end();
}

platform::InstanceMessage instance_message(const std::vector<std::string>& args) {
  std::error_code ec;
  platform::InstanceMessage message{std::filesystem::current_path(ec).string(), args};
  if (const char* id = std::getenv("DESKTOP_STARTUP_ID")) message.startup_id = id;
  if (const char* token = std::getenv("XDG_ACTIVATION_TOKEN")) message.activation_token = token;
  return message;
}

// Another user's copy runs on this user's lock (a `sudo -E` start of theirs in this session): it
// takes no hand-over from here, and a second copy beside it would put a second tray icon up. The
// user learns which copy it is and how to end it; started from a menu, nobody reads stderr. Its
// tray icon is on no desktop of this user's: only the command ends it. Root's start beside a
// user's copy (root's own home, the user's runtime folder) tells that user instead, whose session
// bus takes nobody else and who ends their copy without sudo.
void say_another_user_runs(uid_t uid, const std::filesystem::path& folder,
                           const std::vector<std::string>& args) {
  const std::string who = user_name(uid);
  const bool to_them = ::geteuid() == 0 && uid != 0;
  // A user without a name goes by "#uid", which a shell would take for a comment unquoted.
  const std::string sudo = uid == 0 ? "sudo -E " : "sudo -E -u " + usage::shell_word(who) + " ";
  const std::string text = "tallyfox: cannot start: another copy is running as " + who +
                           " on the single-instance lock in " + folder.string();
  runtime::log_line(text);
  std::fprintf(stderr, "%s\n", text.c_str());
  const std::string title = "TallyFox Menubar is already running as " + who;
  const std::string body =
      "Another copy is running as the user " + who + ", so this one did not start. " +
      (to_them ? "To end that copy, run without sudo: " : "To end that copy, run: " + sudo) +
      program_name(args) + " --quit";
  // The app has started no thread of its own yet (the instance's listener comes only with the
  // claim): the fork in show_notification_as finds only the web engine's allocator's scavenger,
  // started as the library loads, whose allocator the child never calls into.
  auto shown = to_them ? platform::show_notification_as(uid, primary_group(uid, folder), title, body)
                       : platform::show_notification(title, body);
  if (!shown) {
    runtime::log_line("tallyfox: could not show a notification: " + shown.error());
    // Whoever started it as root reads stderr, not root's log.
    if (to_them) std::fprintf(stderr, "tallyfox: could not show a notification: %s\n", shown.error().c_str());
  }
}

// Root's start with another user's folders (`sudo -E`) would leave what it writes there to root,
// and that user's every later change would be refused: it ends before it writes anything. Only a
// `--quit` goes on, to a copy of root's on that user's lock, which it ends. The notification comes
// as that user, whose session bus takes nobody else.
int refuse_roots_start(const platform::OthersFolder& theirs, const std::vector<std::string>& args) {
  if (asks_to_quit(args))
    if (auto folder = platform::runtime_dir();
        folder && platform::hand_over_to_running(*folder, kInstanceName, instance_message(args)))
      return 0;
  const std::string who = user_name(theirs.owner);
  const std::string text = "tallyfox: cannot start as root with the folder " + theirs.folder.string() +
                           " of the user " + who + ": what it wrote there would be root's and refuse " + who +
                           "'s later changes; start it without sudo";
  std::fprintf(stderr, "%s\n", text.c_str());
  const std::string body = "It was started as root with the folder " + theirs.folder.string() +
                           " of the user " + who + ", where it would leave files that " + who +
                           " could no longer change. Start it without sudo: " + program_name(args);
  if (auto shown = platform::show_notification_as(theirs.owner, theirs.group,
                                                  "TallyFox Menubar did not start as root", body);
      !shown)
    std::fprintf(stderr, "tallyfox: could not show a notification: %s\n", shown.error().c_str());
  return shell::gtk::kStartupFailureExit;
}

// Claims the single instance before anything else starts, and from then on accepts second
// starts (their actions wait for set-up).
Claim claim_single_instance(const std::vector<std::string>& args) {
  auto folder = platform::runtime_dir();
  if (!folder) {
    // No private folder for the user can be made here (no XDG_RUNTIME_DIR, and the one under /tmp
    // is taken by someone else): no two starts could ever meet, so refusing would mean never
    // running at all.
    runtime::log_line("tallyfox: no private runtime folder; running without the single-instance check");
    return Claim::First;
  }
  auto hold = platform::claim_instance(*folder, kInstanceName, instance_message(args));
  if (!hold) {
    // Running anyway would put a second copy, with a second tray icon, beside a running one.
    const std::string why = "single-instance lock in " + folder->string() + " is unusable: " + hold.error();
    const std::string text = "tallyfox: cannot start: the " + why;
    runtime::log_line(text);
    std::fprintf(stderr, "%s\n", text.c_str());
    // Started from a menu, nobody reads stderr: the desktop says it, as for the tray's failed items.
    if (auto shown = platform::show_notification("TallyFox Menubar could not start", "The " + why); !shown)
      runtime::log_line("tallyfox: could not show a notification: " + shown.error());
    return Claim::Failed;
  }
  if (hold->held_by) {
    say_another_user_runs(*hold->held_by, *folder, args);
    return Claim::OtherUsers;
  }
  if (!hold->hold) return Claim::HandedOver;
  g_instance = std::move(hold->hold);
  g_children_record = *folder / (std::string(kInstanceName) + ".children");
  g_instance->listen([](platform::InstanceMessage m) {
    on_second_instance(m.args, shell::Activation{m.startup_id, m.activation_token});
  });
  return Claim::First;
}

// A folder of the app's that one `sudo` run left to root must not stop a start: each part goes on
// without it (the log to stderr, the web views on a store for this run, a save answers with its
// error). Said once here, so the log tells why those parts keep nothing.
void log_unusable_folders() {
  std::vector<std::pair<std::optional<std::filesystem::path>, const char*>> folders = {
      {platform::app_data_dir(), "the log, the tray status and the caches are not kept"},
      {settings::config_dir(), "settings cannot be read or saved"},
  };
  if (auto keys = settings::provider_keys_path())
    folders.emplace_back(keys->parent_path(), "API keys cannot be kept in a file");
  for (const auto& [folder, effect] : folders)
    if (folder)
      if (auto why = platform::folder_unusable(*folder))
        runtime::log_line("tallyfox: cannot use the folder " + folder->string() + ": " + *why + "; " +
                          effect);
}

// What one `sudo` run left to another user among the app's own files refuses every change there;
// each refused change says why, and the start says once which they are and how to give them back.
// Off the start's path: the web data can hold many files.
void say_files_of_others() {
  auto home = platform::home_dir();
  if (!home) return;
  std::vector<std::filesystem::path> own{settings::config_dir()};
  if (auto keys = settings::provider_keys_path()) own.push_back(keys->parent_path());
  if (auto entry = platform::autostart_entry_path()) own.push_back(*entry);
  // Last, as the bound on what is looked through is most likely reached in its web data.
  if (auto data = platform::app_data_dir()) own.push_back(*data);
  std::thread([own = std::move(own), home = *home] {
    const auto theirs = platform::owned_by_others(own, home);
    if (theirs.empty()) return;
    const std::string me = user_name(::geteuid());
    // "name:" gives the user's own group too; a user without a name goes by its numbers.
    std::string command =
        "sudo chown -R " + (me[0] == '#' ? std::to_string(::geteuid()) + ":" + std::to_string(::getegid())
                                         : usage::shell_word(me) + ":");
    std::string listed;
    for (const auto& path : theirs) {
      listed += (listed.empty() ? "" : ", ") + path.string();
      command += " " + usage::shell_word(path.string());
    }
    runtime::log_line("tallyfox: files of the app's that belong to another user: " + listed +
                      "; to give them back: " + command);
    const std::string body =
        "Settings and data kept there cannot be changed: " + listed + ". To give them back, run: " + command;
    if (auto shown =
            platform::show_notification("Some of TallyFox Menubar's files belong to another user", body);
        !shown)
      runtime::log_line("tallyfox: could not show a notification: " + shown.error());
  }).detach();
}

// An instance killed outright (kill -9, a crash) could not end its tool runs: this one does, off
// the start's path. Then it keeps its own record.
void end_runs_left_behind() {
  if (g_children_record.empty()) return;
  auto left = platform::take_child_record(g_children_record);
  platform::record_children_in(g_children_record);
  if (left.empty()) return;
  std::thread([left = std::move(left)] {
    if (auto n = platform::end_left_groups(left, kLeftRunsGrace))
      runtime::log_line("tallyfox: ended " + std::to_string(n) + " tool run(s) a previous start left behind");
  }).detach();
}

// Every ending of the loop comes here: the Quit, a termination signal, a lost display. What was
// asked for is finished or cleanly cut, no tool run outlives the app, then the process ends.
[[noreturn]] void end_process(const std::vector<std::string>& args, int code) {
  begin_quitting();  // already done by the exit rule, unless set-up failed
  const auto writes_end = std::chrono::steady_clock::now() + kWritesBound;
  // A key call waiting on the keyring's unlock dialog is not cancelled (libsecret would dismiss the
  // dialog, which gnome-keyring 42 does not survive) nor waited for: the dialog stays the user's.
  platform::when_unlock_prompt_shown(recheck_writes);
  if (!finish_writes(writes_end, platform::unlock_prompt_shown))
    runtime::log_line("tallyfox: writes still under way at the exit were cut");
  // An install is never cut halfway, and it must still be able to write its record.
  finish_install_in_progress();
  // A write still under way (a cut command, a cache) loses its temporary and its lock: the old
  // file stays as it was. None is started from here on.
  runtime::abandon_files_in_flight();
  // What the start spared as too young to be abandoned is abandoned by now: it goes with the run.
  settings::remove_spared_temporaries();
  // No tool run outlives the app: the workers that own them are never waited for.
  platform::end_all_children(kChildrenGrace);
  // The pointer thread reads through `probe` and the dock's statics, which exit destroys.
  dock::stop_pointer_thread();
  restart_if_asked(args);
  // The process ends here without running the destructors of statics: threads that nobody waits
  // for (the pool's workers, those whose tool runs the sweep above just ended) may still be
  // running, and must not find the log, the HTTP and TLS stacks or the app's state torn down
  // under them. What must be undone is undone first: the instance's socket and lock file go.
  g_instance.reset();
  std::fflush(nullptr);
  // Ended by a signal: end by it, so whoever started the app learns how it ended.
  if (int sig = shell::gtk::ending_signal()) {
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
  }
  std::_Exit(code);
}

void start_watcher() {
  tray::note_system_watcher_started();
  platform::start_system_watcher([](const char* event) { shell::emit(event, tray::system_state_payload()); },
                                 [](std::string_view line) { runtime::log_line(line); });
}

// The start's work on threads of its own that needs GLib: posted by the set-up, so it begins once
// the main loop runs, when GTK's and WebKit's set-up (and the types it makes) is over. A thread
// that makes GLib types earlier can deadlock that set-up (see run()).
void begin_when_the_loop_runs() {
  start_watcher();                   // its own connections to the system and session buses
  say_files_of_others();             // a desktop notification
  platform::watch_secret_service();  // its bus connection may be made on one of GLib's threads
}

// The tray menu, the badge icon and their listeners; an error ends the start-up.
runtime::Status set_up_tray(const std::shared_ptr<AppState>& state) {
  auto* b = shell::backend();
  if (!b || !b->has_tray_icon(tray::kTrayId)) return {};
  if (auto r = tray::install_tray(g_tray_mark, tray_collaborators(state)); !r) return r;
  shell::add_menu_listener(tray::on_tray_menu_event);
  shell::add_tray_click_listener(tray::on_tray_click);
  return {};
}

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

runtime::Status setup_hook(const std::vector<std::string>& args, const Endpoints& endpoints) {
  if (asks_to_quit(args)) {
    shell::request_exit(0);
    return {};
  }
  auto state = std::make_shared<AppState>();
  if (auto held = state->endpoints.lock()) **held = endpoints;
  if (auto cli = state->cli.lock()) **cli = cli::resolve_cli_command();
  {
    auto rates = state->fx_rates.lock();
    if (rates) **rates = fx::load_fx_cache();
  }
  shell::manage(state);

  telemetry::Options telemetry_options;
  telemetry_options.app_version = runtime::kAppVersion;
  telemetry_options.endpoint = telemetry::Options::endpoint_for(endpoints.telemetry);
  telemetry_options.ca_file = endpoints.ca_file;
  telemetry::init_telemetry(std::move(telemetry_options));
  if (auto* t = telemetry::state()) telemetry::track(*t, "app_open", nullptr);
  telemetry::start_flush_loop();
  // After telemetry's step, so the outcome can be recorded.
  reconcile_pending_update(runtime::kAppVersion);

  shell::post_to_main(begin_when_the_loop_runs);
  if (auto r = set_up_tray(state); !r) return r;
  tray::restore_tray_status();

  if (auto* b = shell::backend(); b && b->has_window("popover")) (void)b->hide_window("popover");

  if (dock::is_dock_enabled())
    if (auto r = dock::show_dock(); !r)
      runtime::log_line("tallyfox: failed to show the Capacity Dock: " + r.error());
  // Second starts that came during set-up now get their turn, after this hook returns.
  release_instance_actions();
  return {};
}

// The popover hides when it loses the focus or is asked to close; it is never destroyed.
bool on_window_event(const std::string& label, shell::gtk::WindowEventKind kind) {
  if (label == dock::kDockLabel) {
    // A window manager's close would skip the dismissal and leave the setting on: hide it the
    // way the dock's own menu does instead.
    if (kind == shell::gtk::WindowEventKind::CloseRequested) {
      shell::post_to_main([] { (void)set_dock_enabled(false); });
      return true;
    }
    if (kind == shell::gtk::WindowEventKind::Destroyed) dock::note_window_destroyed();
    return false;
  }
  if (label != tray::kPopover) return false;
  switch (kind) {
    case shell::gtk::WindowEventKind::CloseRequested:
      tray::on_popover_close_requested();
      return true;
    case shell::gtk::WindowEventKind::Unfocused:
      tray::on_popover_focus_lost();
      return false;
    default:
      return false;
  }
}

void on_run_event(shell::ExitRequest& request) {
  // The app lives in the tray: closing its last window does not end it.
  if (!request.code) {
    request.prevent = true;
    return;
  }
  // New commands are refused from here on; those that write are waited for after the loop.
  begin_quitting();
  // One bounded close sequence: the main thread waits for it at most its deadline.
  if (auto* t = telemetry::state()) telemetry::close_on_exit(*t);
}

int run(int argc, char** argv, const Endpoints& endpoints, StartHooks hooks) {
  // The environment is written here, before any thread of ours or GLib's starts, and only read
  // from here on.
  shell::gtk::prepare_environment();
  keep_an_ignored_hangup_for_children();
  std::vector<std::string> args(argv, argv + argc);
  // Before anything writes: the log, the instance lock and socket, the caches.
  if (::geteuid() == 0)
    if (auto theirs = platform::folder_of_another_user()) return refuse_roots_start(*theirs, args);
  runtime::set_log_folder(platform::app_data_dir());
  settings::remember_key_variables();  // the CLI inherits them; no text of ours shows them
  switch (claim_single_instance(args)) {
    case Claim::HandedOver:
      return 0;
    case Claim::Failed:
    case Claim::OtherUsers:
      return shell::gtk::kStartupFailureExit;
    case Claim::First:
      break;
  }
  log_unusable_folders();
  {
    // What a save cut just before this start left is still too young to be taken for abandoned:
    // it goes once it is old enough, while the app runs (a cut key save's holds the key).
    std::vector<std::filesystem::path> spared;
    settings::remove_stale_temporaries(std::filesystem::file_time_type::clock::now(), &spared);
    settings::remove_when_stale(std::move(spared));
  }
  end_runs_left_behind();
  // GLib makes each type the first time it is used, under a lock it holds while it sets up a class,
  // and GTK's and WebKit's set-up below makes hundreds: a thread making its first types meanwhile
  // can wait on that lock while this thread waits for one of that thread's types, both for good.
  // So until the main loop runs, no thread of ours makes a GLib type. Work that needs GLib off this
  // thread begins from the loop (`begin_when_the_loop_runs`); what must begin now is handed what
  // it uses made here.
  // A keyring the session bus only lists takes seconds to start, or never does: begun now, so the
  // key calls and the first quota run find its outcome ready. The session bus is connected here.
  platform::begin_secret_store_start();

  ContextJob job{&shell::embedded_assets(), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return shell::gtk::kStartupFailureExit;
  }
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "tallyfox: the generated application context failed during its creation: %s\n",
                 job.result ? job.result->error().c_str() : "no result");
    return shell::gtk::kStartupFailureExit;
  }
  shell::AppContext context = std::move(*job.result).value();
  Endpoints resolved = endpoints;
  if (resolved.updater_pubkey.empty())
    resolved.updater_pubkey = updater_pubkey(context.config.plugins).value_or("");
  g_tray_mark = context.tray_icon_rgba;

  register_all_commands();
  // The dock's pointer thread reads the cursor on an X connection of its own, never through GTK.
  static shell::gtk::PointerProbe probe;
  dock::set_pointer_source({[]() -> std::optional<dock::PointerReading> {
                              auto s = probe.read();
                              if (!s) return std::nullopt;
                              return dock::PointerReading{s->x, s->y, s->left_down};
                            },
                            [] { return shell::gtk::display_epoch(); },
                            [](int timeout_ms) { return probe.wait(timeout_ms); }, [] { probe.wake(); },
                            [] { probe.release(); }});

  shell::gtk::RunOptions options;
  options.context = std::move(context);
  options.invoke_handler = invoke_handler;
  options.setup_hook = [args, resolved, hold = std::move(hooks.before_setup)] {
    if (hold) hold();
    return setup_hook(args, resolved);
  };
  options.on_exit_request = on_run_event;
  options.on_window_event = on_window_event;
  shell::add_menu_listener(on_app_menu_event);
  const char* automation = std::getenv("TALLYFOX_AUTOMATION");
  options.automation = automation && std::string_view(automation) == "1";
  options.end_process = [args](int code) { end_process(args, code); };
  end_process(args, shell::gtk::run(std::move(options)));
}

}  // namespace app
