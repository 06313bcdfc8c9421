#include "usage/terminals.h"

#include <sys/stat.h>

#include <algorithm>

#include "cli/cli.h"
#include "platform/process.h"
#include "settings/prefs.h"

namespace usage {
namespace {

constexpr const char* kTerminalKey = "terminal";
constexpr const char* kShell = "/bin/sh";
// Runs "$@" and keeps the window open afterwards. Program and arguments arrive as positional
// parameters, never inside the script text.
constexpr const char* kKeepOpenScript =
    "\"$@\"; status=$?; printf '\\n[%s exited with status %d. Press Enter to close.]\\n' \"$1\" \"$status\"; "
    "read -r _";
constexpr const char* kScriptName = "tallyfox-terminal";
constexpr const char* kUnsupported = "unsupported command";
constexpr const char* kUnsafeArg = "unsafe subcommand argument";
constexpr const char* kLaunchFailed = "failed to open a terminal";
constexpr const char* kNoClaude = "Claude Code was not found on this machine. Install it, then try again.";
constexpr const char* kAllowed[] = {"quota", "report", "doctor", "models", "compare", "optimize", "sessions"};

bool is_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> stored_preference() {
  auto settings = settings::read_windows_settings();
  auto it = settings.find(kTerminalKey);
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

const std::vector<TerminalKind>& terminal_kinds() {
  static const std::vector<TerminalKind> kinds = {{"system", "x-terminal-emulator"},
                                                  {"gnomeTerminal", "gnome-terminal"},
                                                  {"konsole", "konsole"},
                                                  {"xfce4Terminal", "xfce4-terminal"},
                                                  {"xterm", "xterm"}};
  return kinds;
}

const std::vector<std::string>& terminal_folders() {
  // System program folders only: terminals are never looked up through PATH.
  static const std::vector<std::string> folders{"/usr/local/bin", "/usr/bin", "/bin"};
  return folders;
}

std::optional<std::string> terminal_program(const TerminalKind& kind,
                                            const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    std::string p = folder + "/" + kind.program;
    if (is_file(p)) return p;
  }
  return std::nullopt;
}

Json terminal_choices(const std::vector<std::string>& folders) {
  Json out = Json::array();
  for (const auto& k : terminal_kinds())
    out.push_back(Json{{"id", k.id}, {"installed", terminal_program(k, folders).has_value()}});
  return out;
}

bool is_allowed_subcommand(const std::vector<std::string>& args) {
  return args.size() == 1 && std::any_of(std::begin(kAllowed), std::end(kAllowed),
                                         [&](const char* a) { return args.front() == a; });
}

std::vector<std::string> terminal_argv(const std::string& kind_id, const std::string& terminal_path,
                                       const std::vector<std::string>& elements) {
  std::vector<std::string> argv{terminal_path};
  if (kind_id == "gnomeTerminal")
    argv.push_back("--");
  else if (kind_id == "xfce4Terminal")
    argv.push_back("-x");
  else
    argv.push_back("-e");
  argv.insert(argv.end(), {kShell, "-c", kKeepOpenScript, kScriptName});
  argv.insert(argv.end(), elements.begin(), elements.end());
  return argv;
}

std::optional<std::pair<std::string, std::string>> choose_terminal(
    const std::optional<std::string>& preference, const std::vector<std::string>& folders) {
  if (preference) {
    for (const auto& k : terminal_kinds())
      if (*preference == k.id)
        if (auto p = terminal_program(k, folders)) return std::make_pair(std::string(k.id), *p);
  }
  for (const auto& k : terminal_kinds())
    if (auto p = terminal_program(k, folders)) return std::make_pair(std::string(k.id), *p);
  return std::nullopt;
}

runtime::Status open_terminal(const cli::CliCommand& command, const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (!cli::is_safe_arg(a)) return runtime::fail(kUnsafeArg);
  std::string program = command.program;
  if (program == cli::kDefaultProgram) {
    auto hits = cli::find_on_search_path({cli::kDefaultProgram});
    if (!hits.empty()) program = hits.front();
  }
  std::vector<std::string> elements{program};
  elements.insert(elements.end(), command.leading_args.begin(), command.leading_args.end());
  elements.insert(elements.end(), args.begin(), args.end());

  auto terminal = choose_terminal(stored_preference());
  if (!terminal) return runtime::fail(kLaunchFailed);
  auto argv = terminal_argv(terminal->first, terminal->second, elements);
  std::vector<std::string> rest(argv.begin() + 1, argv.end());
  if (platform::launch_detached(argv.front(), rest) != 0) return runtime::fail(kLaunchFailed);
  return {};
}

runtime::Status open_cli_in_terminal(runtime::Guarded<cli::CliCommand>& cli_slot,
                                     const std::vector<std::string>& args) {
  auto command = cli_slot.copy();
  if (!command) return std::move(command).take_error();
  return open_terminal(*command, args);
}

runtime::Status open_claude_login_terminal() {
  auto hits = cli::find_on_search_path({"claude"});
  if (hits.empty()) return runtime::fail(kNoClaude);
  return open_terminal(cli::CliCommand{hits.front(), {}}, {"login"});
}

}  // namespace usage
