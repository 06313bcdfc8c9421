/*
 * Runs the tool's export into the Downloads folder and reports where the result went. The request
 * is checked first, then the folder and target name are settled, and only after that is the
 * command copied from its slot and run. A failure to create the folder does not stop the run, and
 * a failed reveal is carried in the result instead of replacing it.
 */
#include "usage/export.h"

#include "cli/cli.h"
#include "platform/folders.h"
#include "usage/payload.h"

namespace usage {
namespace {

constexpr std::size_t kStampLength = 17;

}  // namespace

runtime::Status validate_export(const std::string& format, const std::string& stamp) {
  if (format != "json" && format != "csv") return runtime::fail("unknown export format");
  if (stamp.size() != kStampLength) return runtime::fail("invalid export timestamp");
  // Digits and hyphens alone cannot bring a '/' or a '.' into the file name that export_target
  // builds from the stamp.
  for (char c : stamp)
    if (!((c >= '0' && c <= '9') || c == '-')) return runtime::fail("invalid export timestamp");
  return {};
}

std::filesystem::path export_target(const std::filesystem::path& downloads, const std::string& format,
                                    const std::string& stamp) {
  return downloads / ("tallyfox-" + stamp + (format == "json" ? ".json" : ""));
}

std::string display_path(const std::string& path, const std::string& home) {
  std::string prefix = home;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix.empty() || prefix == "/" || path.size() <= prefix.size()) return path;
  // With home "/home/me", the path "/home/mel/x" stays whole because its character at index 8 is
  // 'l', not '/'.
  if (path.compare(0, prefix.size(), prefix) != 0 || path[prefix.size()] != '/') return path;
  return "~" + path.substr(prefix.size());
}

runtime::Result<ExportResult> export_usage(runtime::Guarded<cli::CliCommand>& cli_slot,
                                           const std::string& format, const std::string& stamp,
                                           const Reveal& reveal) {
  if (auto ok = validate_export(format, stamp); !ok) return std::move(ok).take_error();
  auto downloads = platform::downloads_dir();
  if (!downloads) return runtime::fail("could not find your Downloads folder");
  auto target = export_target(*downloads, format, stamp);
  std::error_code ec;  // a fresh home may have no Downloads folder yet; the tool writes into it
  std::filesystem::create_directories(*downloads, ec);
  auto command = cli_slot.copy();
  if (!command) return std::move(command).take_error();
  std::vector<std::string> args{"export", "-f", format, "-o", target.string()};
  // The idle limit is shared with payload fetches: 600 seconds until one has parsed in this
  // process, 45 afterwards.
  auto out = cli::run_cli_with_watchdog(*command, args, {}, current_idle_limit());
  if (!out) return std::move(out).take_error();
  ExportResult result{target.string(), target.string(), std::nullopt};
  if (auto home = platform::home_dir()) result.display_path = display_path(result.path, home->string());
  if (reveal) {
    if (auto shown = reveal(target); !shown) result.reveal_error = shown.error();
  }
  return result;
}

}  // namespace usage
