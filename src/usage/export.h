#pragma once
// The usage export: the tool writes the file into the Downloads folder, which is then revealed.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cli/command.h"
#include "runtime/guarded.h"
#include "runtime/result.h"

namespace usage {

runtime::Status validate_export(const std::string& format, const std::string& stamp);
std::filesystem::path export_target(const std::filesystem::path& downloads, const std::string& format,
                                    const std::string& stamp);
using Reveal = std::function<runtime::Status(const std::filesystem::path&)>;

// A written export. Showing it is a courtesy: when the file manager cannot be opened the export
// still succeeded, so that failure travels beside the path instead of replacing it.
struct ExportResult {
  std::string path;
  std::string display_path;  // the path with the home folder written as "~"
  std::optional<std::string> reveal_error;
};

// "/home/me/Downloads/x" -> "~/Downloads/x" when home is "/home/me"; other paths unchanged.
std::string display_path(const std::string& path, const std::string& home);

runtime::Result<ExportResult> export_usage(runtime::Guarded<cli::CliCommand>& cli_slot,
                                           const std::string& format, const std::string& stamp,
                                           const Reveal& reveal);

}  // namespace usage
