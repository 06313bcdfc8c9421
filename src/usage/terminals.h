#pragma once
// The terminals the tool can be opened in: which are installed, which one the preference picks,
// and the argv that keeps the window open after the command ends.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/command.h"
#include "runtime/guarded.h"
#include "runtime/result.h"

namespace usage {

using Json = nlohmann::json;

// How a terminal takes the command it should run.
enum class TerminalForm {
  Argv,  // the flags (if any), then the command's words as separate arguments
  Line,  // the flags, then the whole command as one shell-quoted line the terminal splits itself
};

struct TerminalKind {
  const char* id;
  const char* program;  // file name: a program, or a Flatpak app id in the exports folders
  TerminalForm form;
  std::vector<std::string> flags;
  bool flatpak = false;
  // A Flatpak terminal runs its command inside the sandbox unless told to run it on the host.
  bool host_spawn = false;
};
// In the order the fallback tries them.
const std::vector<TerminalKind>& terminal_kinds();

// Where terminals are looked for, never through PATH: the system program folders (and Snap's),
// and the folders Flatpak exports launchers to.
struct TerminalFolders {
  std::vector<std::string> programs;
  std::vector<std::string> flatpak;
};
// The real folders; `root` is put before the system ones (tests point it at a fake tree).
TerminalFolders terminal_folders(const std::string& root = "");
// The full path of a terminal's program when installed, else none.
std::optional<std::string> terminal_program(const TerminalKind& kind,
                                            const TerminalFolders& folders = terminal_folders());
// The `terminals` reply: the installed terminals, in fallback order.
Json terminal_choices(const TerminalFolders& folders = terminal_folders());

bool is_allowed_subcommand(const std::vector<std::string>& args);
// The argv that opens `elements` in the terminal, kept open after the command ends.
std::vector<std::string> terminal_argv(const std::string& kind_id, const std::string& terminal_path,
                                       const std::vector<std::string>& elements);
// The terminal to use: the stored preference when installed, else the first installed one.
std::optional<std::pair<std::string, std::string>> choose_terminal(
    const std::optional<std::string>& preference, const TerminalFolders& folders = terminal_folders());

// Quotes one word for a POSIX shell (and GLib's shell parser): single quotes, ' as '\''.
std::string shell_quote(const std::string& word);
// One word as a person would type it for a POSIX shell: as it is when the shell reads it so, else
// quoted by shell_quote.
std::string shell_word(const std::string& word);

// Opens the command in the chosen terminal; the error says why none opened.
runtime::Status open_terminal(const cli::CliCommand& command, const std::vector<std::string>& args,
                              const TerminalFolders& folders = terminal_folders());
// The tool's program can be started: found on the search path, or an executable file.
runtime::Status tool_present(const cli::CliCommand& command);
// Opens the tool in a terminal; a missing tool fails with the text the setup screen shows.
runtime::Status open_cli_in_terminal(runtime::Guarded<cli::CliCommand>& cli_slot,
                                     const std::vector<std::string>& args,
                                     const TerminalFolders& folders = terminal_folders());
runtime::Status open_claude_login_terminal();

}  // namespace usage
