/*
 * Finds an installed terminal emulator and starts a command-line tool in it, wrapped in a small
 * shell script that waits for Enter. open_cli_in_terminal copies the command from its guarded
 * slot, checks it with tool_present, then hands over to open_terminal, which picks a terminal
 * through choose_terminal, builds the words with terminal_argv and launches them detached. The
 * table in terminal_kinds drives listing, choice and argv alike. Success covers only the launch,
 * not how the command ends.
 */
#include "usage/terminals.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "cli/cli.h"
#include "platform/folders.h"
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
constexpr const char* kNoTerminal =
    "No terminal program was found. Install one (GNOME Terminal, Konsole or xterm, say), then try again.";
constexpr const char* kNoClaude = "Claude Code was not found on this machine. Install it, then try again.";
constexpr const char* kAllowed[] = {"quota", "report", "doctor", "models", "compare", "optimize", "sessions"};

// stat follows symbolic links, so a link to a regular file counts while a dangling one or a
// directory does not. The execute bit is not looked at.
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

// Built on the first call and shared afterwards, so the returned reference stays valid. The first
// row is also what terminal_argv falls back to for an id it does not know.
const std::vector<TerminalKind>& terminal_kinds() {
  using F = TerminalForm;
  // The system's choice first, the desktops' own terminals next, xterm last.
  static const std::vector<TerminalKind> kinds = {
      {"system", "x-terminal-emulator", F::Argv, {"-e"}},
      {"gnomeTerminal", "gnome-terminal", F::Argv, {"--"}},
      {"gnomeConsole", "kgx", F::Argv, {"--"}},
      {"ptyxis", "ptyxis", F::Argv, {"--"}},
      {"konsole", "konsole", F::Argv, {"-e"}},
      {"xfce4Terminal", "xfce4-terminal", F::Argv, {"-x"}},
      {"mateTerminal", "mate-terminal", F::Argv, {"-x"}},
      {"tilix", "tilix", F::Line, {"-e"}},
      {"terminator", "terminator", F::Argv, {"-x"}},
      {"lxterminal", "lxterminal", F::Line, {"-e"}},
      {"qterminal", "qterminal", F::Line, {"-e"}},
      {"alacritty", "alacritty", F::Argv, {"-e"}},
      {"kitty", "kitty", F::Argv, {}},
      {"foot", "foot", F::Argv, {}},
      {"wezterm", "wezterm", F::Argv, {"start", "--"}},
      // Console and Ptyxis run commands on the host themselves; the others need flatpak-spawn.
      {"gnomeConsoleFlatpak", "org.gnome.Console", F::Argv, {"--"}, true, false},
      {"ptyxisFlatpak", "app.devsuite.Ptyxis", F::Argv, {"--"}, true, false},
      {"tilixFlatpak", "com.gexperts.Tilix", F::Line, {"-e"}, true, true},
      {"weztermFlatpak", "org.wezfurlong.wezterm", F::Argv, {"start", "--"}, true, true},
      {"xterm", "xterm", F::Argv, {"-e"}},
  };
  return kinds;
}

TerminalFolders terminal_folders(const std::string& root) {
  TerminalFolders f;
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/snap/bin"})
    f.programs.push_back(root + dir);
  // The user's own exports come before the system-wide ones, so they win when both hold the same
  // app. This folder does not take the root prefix.
  if (auto data = platform::local_data_dir())
    f.flatpak.push_back((*data / "flatpak" / "exports" / "bin").string());
  f.flatpak.push_back(root + "/var/lib/flatpak/exports/bin");
  return f;
}

std::optional<std::string> terminal_program(const TerminalKind& kind, const TerminalFolders& folders) {
  for (const auto& folder : kind.flatpak ? folders.flatpak : folders.programs) {
    std::string p = folder + "/" + kind.program;
    if (is_file(p)) return p;
  }
  return std::nullopt;
}

Json terminal_choices(const TerminalFolders& folders) {
  Json out = Json::array();
  for (const auto& k : terminal_kinds())
    if (terminal_program(k, folders)) out.push_back(Json{{"id", k.id}, {"installed", true}});
  return out;
}

// Inside single quotes the shell treats nothing as special, so a quote has to close the string,
// add an escaped quote and reopen it: it's becomes 'it'\''s'. An empty word becomes '', which
// still counts as an argument.
std::string shell_quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string shell_word(const std::string& word) {
  // An empty word has to be quoted or it would vanish from the line. a/b.txt passes unchanged,
  // while a space, $, ~ or a non-ASCII byte gets the word quoted.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
  });
  return plain ? word : shell_quote(word);
}

bool is_allowed_subcommand(const std::vector<std::string>& args) {
  return args.size() == 1 && std::any_of(std::begin(kAllowed), std::end(kAllowed),
                                         [&](const char* a) { return args.front() == a; });
}

std::vector<std::string> terminal_argv(const std::string& kind_id, const std::string& terminal_path,
                                       const std::vector<std::string>& elements) {
  const auto& kinds = terminal_kinds();
  auto kind =
      std::find_if(kinds.begin(), kinds.end(), [&](const TerminalKind& k) { return kind_id == k.id; });
  if (kind == kinds.end()) kind = kinds.begin();
  std::vector<std::string> command;
  // flatpak-spawn goes before the shell, so the script and the tool both run on the host.
  if (kind->host_spawn) command = {"/usr/bin/flatpak-spawn", "--host"};
  // The word after the script becomes $0, so "$@" starts at the program itself. For /usr/bin/xterm
  // and the elements tool and report, the result is /usr/bin/xterm -e /bin/sh -c, the script,
  // tallyfox-terminal, tool, report.
  command.insert(command.end(), {kShell, "-c", kKeepOpenScript, kScriptName});
  command.insert(command.end(), elements.begin(), elements.end());

  std::vector<std::string> argv{terminal_path};
  argv.insert(argv.end(), kind->flags.begin(), kind->flags.end());
  // These terminals split the line again, so each word is quoted; otherwise the script would fall
  // apart at its own spaces.
  if (kind->form == TerminalForm::Line) {
    std::string line;
    for (const auto& word : command) line += (line.empty() ? "" : " ") + shell_quote(word);
    argv.push_back(line);
  } else {
    argv.insert(argv.end(), command.begin(), command.end());
  }
  return argv;
}

std::optional<std::pair<std::string, std::string>> choose_terminal(
    const std::optional<std::string>& preference, const TerminalFolders& folders) {
  if (preference) {
    for (const auto& k : terminal_kinds())
      if (*preference == k.id)
        if (auto p = terminal_program(k, folders)) return std::make_pair(std::string(k.id), *p);
  }
  for (const auto& k : terminal_kinds())
    if (auto p = terminal_program(k, folders)) return std::make_pair(std::string(k.id), *p);
  return std::nullopt;
}

runtime::Status open_terminal(const cli::CliCommand& command, const std::vector<std::string>& args,
                              const TerminalFolders& folders) {
  for (const auto& a : args)
    if (!cli::is_safe_arg(a)) return runtime::fail(kUnsafeArg);
  std::string program = command.program;
  // A full path spares the terminal's shell a lookup through its own PATH, which can differ from
  // this process's. With no hit the bare name stays.
  if (program == cli::kDefaultProgram) {
    auto hits = cli::find_on_search_path({cli::kDefaultProgram});
    if (!hits.empty()) program = hits.front();
  }
  std::vector<std::string> elements{program};
  elements.insert(elements.end(), command.leading_args.begin(), command.leading_args.end());
  elements.insert(elements.end(), args.begin(), args.end());

  auto terminal = choose_terminal(stored_preference(), folders);
  if (!terminal) return runtime::fail(kNoTerminal);
  auto argv = terminal_argv(terminal->first, terminal->second, elements);
  std::vector<std::string> rest(argv.begin() + 1, argv.end());
  if (platform::launch_detached(argv.front(), rest) != 0) return runtime::fail(kLaunchFailed);
  return {};
}

runtime::Status tool_present(const cli::CliCommand& command) {
  const auto& program = command.program;
  // A bare name goes through the search path, whose empty result carries no error code, so ENOENT
  // is given; a name with a slash is tested as a path.
  if (program.find('/') == std::string::npos) {
    if (cli::find_on_search_path({program}).empty())
      return runtime::fail(cli::cli_not_found_message(program, ENOENT));
    return {};
  }
  if (::access(program.c_str(), X_OK) != 0) return runtime::fail(cli::cli_not_found_message(program, errno));
  // A directory can pass the X_OK test too, since there the bit means search permission. is_file
  // rules it out, and EISDIR is given because a successful stat sets no error.
  if (!is_file(program)) return runtime::fail(cli::cli_not_found_message(program, EISDIR));
  return {};
}

runtime::Status open_cli_in_terminal(runtime::Guarded<cli::CliCommand>& cli_slot,
                                     const std::vector<std::string>& args, const TerminalFolders& folders) {
  // Everything after works on this copy, so tool_present and open_terminal see the same command
  // even if the slot changes meanwhile.
  auto command = cli_slot.copy();
  if (!command) return std::move(command).take_error();
  // A missing tool would only open a terminal with the shell's "not found" in it: say so here.
  if (auto present = tool_present(*command); !present) return present;
  return open_terminal(*command, args, folders);
}

runtime::Status open_claude_login_terminal() {
  auto hits = cli::find_on_search_path({"claude"});
  if (hits.empty()) return runtime::fail(kNoClaude);
  return open_terminal(cli::CliCommand{hits.front(), {}}, {"login"});
}

}  // namespace usage
