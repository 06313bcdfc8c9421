// The installation's identity: the desktop app's file when valid, else windows-settings.json.
#include <sys/random.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "json/json.h"
#include "platform/folders.h"
#include "telemetry/telemetry.h"

namespace telemetry {
namespace {

// Decides which identity telemetry runs under and makes new install ids. read_legacy_identity
// passes the desktop app's bytes to parse_legacy_identity; resolve_identity takes that result
// whole or, without one, builds the identity from the settings. New ids come from kernel random
// bytes, with a clock and process id mix as fallback. Nothing here writes to disk, so storing a
// new id is up to the caller.
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool nonempty_string(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

const char* source_name(Source source) { return source == Source::desktop ? "desktop" : "app"; }

std::optional<std::filesystem::path> default_legacy_file() {
  auto folder = platform::roaming_data_dir();
  if (!folder) return std::nullopt;
  return *folder / "tallyfox-desktop" / "telemetry.v1.json";
}

// A missing or mistyped version, installId or enabled rejects the whole file. onboardedAt is
// optional: it counts as onboarded only when it is a non-empty string.
std::optional<LegacyIdentity> parse_legacy_identity(std::string_view bytes) {
  auto doc = json::parse_lenient(bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto version = doc->find("version");
  // The integer 1 only: 1.0 is another format's number.
  if (version == doc->end() || !version->is_number_integer() || *version != 1) return std::nullopt;
  if (!nonempty_string(*doc, "installId")) return std::nullopt;
  auto enabled = doc->find("enabled");
  if (enabled == doc->end() || !enabled->is_boolean()) return std::nullopt;
  return LegacyIdentity{(*doc)["installId"].get<std::string>(), enabled->get<bool>(),
                        nonempty_string(*doc, "onboardedAt")};
}

std::optional<LegacyIdentity> read_legacy_identity(const std::optional<std::filesystem::path>& file) {
  if (!file) return std::nullopt;
  // Another program writes this file: an oversized one reads as damaged rather than being loaded.
  std::error_code ec;
  auto size = std::filesystem::file_size(*file, ec);
  if (ec || size > kLegacyFileCap) return std::nullopt;
  auto bytes = json::read_file(*file);
  // Checked again on the bytes read, because the file can grow after the size query.
  if (!bytes || bytes->size() > kLegacyFileCap) return std::nullopt;
  return parse_legacy_identity(*bytes);
}

// With a desktop identity the settings are not looked at. Otherwise each member falls back by
// itself: a missing or mistyped telemetryEnabled means true, and a missing or empty
// telemetryInstallId is replaced by a fresh id.
Identity resolve_identity(const std::optional<LegacyIdentity>& legacy, const Json& settings) {
  if (legacy) return Identity{legacy->install_id, Source::desktop, legacy->enabled, legacy->onboarded};
  Identity id;
  id.source = Source::app;
  const Json object = settings.is_object() ? settings : Json::object();
  id.install_id = nonempty_string(object, "telemetryInstallId")
                      ? object["telemetryInstallId"].get<std::string>()
                      : new_install_id();
  auto enabled = object.find("telemetryEnabled");
  id.enabled = enabled != object.end() && enabled->is_boolean() ? enabled->get<bool>() : true;
  id.onboarded = nonempty_string(object, "telemetryOnboardedAt");
  return id;
}

// Returns the first two-letter piece after the language, in capitals. "de_DE.UTF-8" is cut to
// "de_DE", "de" is skipped as the first piece, and "DE" is returned; "zh-Hant-tw" gives "TW"; a
// plain "de" gives nothing.
std::optional<std::string> country_from_locale(std::string_view name) {
  name = name.substr(0, name.find('.'));
  name = name.substr(0, name.find('@'));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  bool first = true;
  while (true) {
    auto cut = name.find_first_of("-_");
    auto piece = name.substr(0, cut);
    if (!first && piece.size() == 2 && ascii_letter(piece[0]) && ascii_letter(piece[1])) {
      std::string out(piece);
      for (auto& c : out) c = static_cast<char>(c >= 'a' ? c - 32 : c);
      return out;
    }
    first = false;
    if (cut == std::string_view::npos) return std::nullopt;
    name.remove_prefix(cut + 1);
  }
}

std::optional<std::string> country_from_environment() {
  for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(var);
    // The first variable that is set and not empty decides, even if it names no country: with
    // LC_ALL=C, LANG is not consulted.
    if (value && *value) return country_from_locale(value);
  }
  return std::nullopt;
}

// Sets the version 4 and variant bits of a random UUID: 0xFF becomes 0x4F in byte 6 and 0xBF in
// byte 8. The dashes give groups of 8-4-4-4-12 digits, 36 characters in all.
std::string install_id_from_bytes(Bytes16 b) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

std::string new_install_id() {
  Bytes16 bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    bytes = fallback_random_bytes();
  return install_id_from_bytes(bytes);
}

// Two SplitMix64 steps give eight bytes each, lowest byte first. The same seed gives the same
// bytes, so uniqueness rests on the seed.
Bytes16 splitmix_bytes(std::uint64_t seed) {
  Bytes16 out{};
  std::uint64_t state = seed;
  for (int half = 0; half < 2; ++half) {
    state += kGolden;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (int i = 0; i < 8; ++i) out[half * 8 + i] = static_cast<std::uint8_t>(z >> (8 * i));
  }
  return out;
}

Bytes16 fallback_random_bytes() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Processes with different ids get different seeds even at the same clock value.
  std::uint64_t seed = static_cast<std::uint64_t>(ns) ^ (static_cast<std::uint64_t>(::getpid()) * kGolden);
  return splitmix_bytes(seed);
}

}  // namespace telemetry
