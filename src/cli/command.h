#pragma once
// The command-line tool's invocation: the program and the arguments placed before every
// subcommand. Chosen at start, replaced when a status probe finds a working tool.
#include <string>
#include <vector>

namespace cli {

inline constexpr const char* kDefaultProgram = "tallyfox";

struct CliCommand {
  std::string program = kDefaultProgram;
  std::vector<std::string> leading_args;

  bool operator==(const CliCommand&) const = default;
};

}  // namespace cli
