#pragma once
// Helpers for tests that run the stand-in command-line tool as a real child process.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "support/temp_dir.h"

namespace testsupport {

inline cli::CliCommand sample_command() { return cli::CliCommand{TALLYFOX_SAMPLE_BIN, {}}; }

// Sets (or unsets, for nullopt) an environment variable for the scope of one test.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    value ? (void)::setenv(name_.c_str(), value->c_str(), 1) : (void)::unsetenv(name_.c_str());
  }
  ~ScopedEnv() { old_ ? (void)::setenv(name_.c_str(), old_->c_str(), 1) : (void)::unsetenv(name_.c_str()); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh folder under the system temp folder, removed at the end of the scope.
// The argv lists the stand-in wrote to its run log, one per run.
inline std::vector<nlohmann::json> read_run_log(const std::filesystem::path& file) {
  std::vector<nlohmann::json> runs;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) runs.push_back(nlohmann::json::parse(line));
  return runs;
}

}  // namespace testsupport
