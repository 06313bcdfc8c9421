/*
 * Finds a usable CLI by running each candidate with its version flag, reading the first line of
 * the answer and parsing a number out of it. The probe turns a failed run or an unreadable answer
 * into a status with an error, and a readable one into a status that also says whether the minimum
 * version is met. The candidate loop stops at the first tool that answers with a version and
 * stores its command in the shared slot; if none does, the failures are merged into one reply.
 */
#include <cctype>

#include "cli/cli.h"
#include "runtime/utf8.h"

namespace cli {
namespace {

constexpr const char* kVersionFlag = "--version";
// Of an answer that is no version, this much is quoted: enough to recognise, short enough to read.
constexpr std::size_t kQuotedAnswerBytes = 64;

std::string min_version_text() {
  return std::to_string(kMinVersion.major) + "." + std::to_string(kMinVersion.minor) + "." +
         std::to_string(kMinVersion.patch);
}

// A first line that does not read as a version is a tool that fails (a wrapper printing an error,
// a flood of bytes), not an outdated one.
std::string no_version_message(std::string_view answer) {
  std::string text = "tallyfox CLI answered --version without a version number";
  if (answer.empty()) return text;
  // The cut at 64 bytes may fall inside a character. If a three-byte character starts at the 63rd
  // byte, its two bytes are dropped and 62 are quoted.
  auto quoted = whole_utf8_prefix(answer.substr(0, kQuotedAnswerBytes));
  text += ": ";
  text += quoted;
  if (quoted.size() < answer.size()) text += "\u2026";
  return text;
}

}  // namespace

// Reads leading digits and ignores what follows, so "2-beta" gives 2. No leading digit gives
// nothing.
std::optional<std::uint32_t> parse_version_number(std::string_view text) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Checked after each digit, so the 64-bit value cannot wrap: 4294967295 passes, 4294967296 is
    // refused.
    if (value > 0xFFFFFFFFull) return std::nullopt;
    ++i;
  }
  if (i == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Takes the first word that starts with a digit, so "v1.4.2" is passed over. Major and minor are
// required: "tool 1.4" gives 1.4.0, while "tool 2" gives nothing.
std::optional<Version> parse_cli_version(std::string_view text) {
  std::string_view word;
  for (auto w : runtime::split_unicode_space(text)) {
    if (w[0] >= '0' && w[0] <= '9') {
      word = w;
      break;
    }
  }
  if (word.empty()) return std::nullopt;
  auto dot1 = word.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  auto major = parse_version_number(word.substr(0, dot1));
  if (!major) return std::nullopt;
  auto rest = word.substr(dot1 + 1);
  auto dot2 = rest.find('.');
  Version v{*major, 0, 0};
  if (dot2 == std::string_view::npos) {
    auto minor = parse_version_number(rest);
    if (!minor) return std::nullopt;
    v.minor = *minor;
    return v;
  }
  auto minor = parse_version_number(rest.substr(0, dot2));
  if (!minor) return std::nullopt;
  v.minor = *minor;
  auto tail = rest.substr(dot2 + 1);
  tail = tail.substr(0, tail.find('.'));
  // An unreadable patch counts as 0 instead of failing the parse: "1.4.x" gives 1.4.0.
  v.patch = parse_version_number(tail).value_or(0);
  return v;
}

std::vector<std::string> cli_failure_lines(const std::vector<CliStatus>& statuses) {
  std::vector<std::string> lines;
  for (const auto& s : statuses) lines.push_back(s.program + ": " + s.error.value_or(""));
  return lines;
}

nlohmann::json serialize_cli_status(const CliStatus& s) {
  nlohmann::json j = nlohmann::json::object();
  j["found"] = s.found;
  j["program"] = s.program;
  j["version"] = s.version ? nlohmann::json(*s.version) : nlohmann::json(nullptr);
  j["min_version"] = min_version_text();
  j["compatible"] = s.compatible;
  j["error"] = s.error ? nlohmann::json(*s.error) : nlohmann::json(nullptr);
  return j;
}

CliStatus probe_cli_version(const CliCommand& command) {
  RunLimits limits;
  limits.idle_seconds = kProbeIdleSeconds;
  return probe_cli_version(command, limits);
}

CliStatus probe_cli_version(const CliCommand& command, const RunLimits& limits) {
  CliStatus status;
  status.program = command.program;
  // The version is one short line: a tool that prints more (or floods) is not read any further.
  auto out = run_cli_first_line(command, {kVersionFlag}, {}, limits, kVersionLineCap);
  if (!out) {
    status.error = out.error();
    return status;
  }
  auto v = parse_cli_version(*out);
  if (!v) {
    status.error = no_version_message(*out);
    return status;
  }
  status.found = true;
  // Keeps the whole first line, not just the parsed number.
  status.version = *out;
  status.compatible = *v >= kMinVersion;
  return status;
}

CliStatus cli_status_of(std::vector<CliCommand> candidates, runtime::Guarded<CliCommand>& slot) {
  // One default command keeps the loop from being skipped, so failed.front() below has an element.
  if (candidates.empty()) candidates.push_back(CliCommand{});
  std::vector<CliStatus> failed;
  for (const auto& c : candidates) {
    auto s = probe_cli_version(c);
    // An outdated tool counts as found too, and ends the search with compatible false.
    if (s.found) {
      if (auto lock = slot.lock()) **lock = c;
      return s;
    }
    failed.push_back(std::move(s));
  }
  CliStatus reply = failed.front();
  // A single failure keeps its bare error; several become "program: error" lines.
  if (failed.size() > 1) {
    reply.program.clear();
    for (std::size_t i = 0; i < candidates.size(); ++i)
      reply.program += (i ? ", " : "") + candidates[i].program;
    std::string joined;
    auto lines = cli_failure_lines(failed);
    for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
    reply.error = joined;
  }
  return reply;
}

CliStatus cli_status(runtime::Guarded<CliCommand>& slot) { return cli_status_of(cli_candidates(), slot); }

}  // namespace cli
