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

struct TerminalKind {
  const char* id;
  const char* program;  // file name, looked up in the system program folders only
};
const std::vector<TerminalKind>& terminal_kinds();
// The system program folders terminals are looked for in (never PATH).
const std::vector<std::string>& terminal_folders();
// The full path of a terminal's program when installed in `folders`, else none.
std::optional<std::string> terminal_program(const TerminalKind& kind,
                                            const std::vector<std::string>& folders = terminal_folders());
Json terminal_choices(const std::vector<std::string>& folders = terminal_folders());

bool is_allowed_subcommand(const std::vector<std::string>& args);
// The argv that opens `elements` in the terminal, kept open after the command ends.
std::vector<std::string> terminal_argv(const std::string& kind_id, const std::string& terminal_path,
                                       const std::vector<std::string>& elements);
// The terminal to use: the stored preference when installed, else the first installed one.
std::optional<std::pair<std::string, std::string>> choose_terminal(
    const std::optional<std::string>& preference,
    const std::vector<std::string>& folders = terminal_folders());

runtime::Status open_terminal(const cli::CliCommand& command, const std::vector<std::string>& args);
runtime::Status open_cli_in_terminal(runtime::Guarded<cli::CliCommand>& cli_slot,
                                     const std::vector<std::string>& args);
runtime::Status open_claude_login_terminal();

}  // namespace usage
