#pragma once
// The usage export: the tool writes the file into the Downloads folder, which is then revealed.
#include <filesystem>
#include <functional>
#include <string>

#include "cli/command.h"
#include "runtime/guarded.h"
#include "runtime/result.h"

namespace usage {

runtime::Status validate_export(const std::string& format, const std::string& stamp);
std::filesystem::path export_target(const std::filesystem::path& downloads, const std::string& format,
                                    const std::string& stamp);
using Reveal = std::function<runtime::Status(const std::filesystem::path&)>;
runtime::Result<std::string> export_usage(runtime::Guarded<cli::CliCommand>& cli_slot,
                                          const std::string& format, const std::string& stamp,
                                          const Reveal& reveal);

}  // namespace usage
