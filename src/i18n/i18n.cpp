/*
 * Finds the text to show for an English key: the language comes from the configuration or the
 * environment, the key is looked up in that language's catalog, and the placeholders of the result
 * are filled from JSON arguments. format_translated runs that whole chain, translate stops before
 * the filling, and translate_in takes the language from its caller. The two parsed catalogs are
 * the only state kept here, built together by the first lookup.
 */
#include "i18n/i18n.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "i18n/catalog_text.h"
#include "json/json.h"
#include "settings/config.h"
#include "settings/document.h"

namespace i18n {
namespace {

using Json = nlohmann::json;

// The spelling config.json uses. It differs from the catalog id kChinese, so language_for maps one
// to the other.
constexpr const char* kConfiguredChinese = "zh-CN";
// Written in lower case because tags are lowered before the comparison; an entry with a capital
// would never match.
constexpr std::string_view kChinesePrefixes[] = {"zh-hans", "zh-cn", "zh-sg"};

struct Catalogs {
  Catalog en;
  Catalog zh;
};

Catalog parse_catalog(const char* id, const char* text) {
  auto v = json::parse_lenient(text);
  if (!v || !v->is_object())
    throw std::runtime_error(std::string(id) + " locale catalog is not a string map: not a JSON object");
  Catalog out;
  for (const auto& [key, value] : v->items()) {
    if (!value.is_string())
      throw std::runtime_error(std::string(id) + " locale catalog is not a string map: " + key +
                               " is not a string");
    out[key] = value.get<std::string>();
  }
  return out;
}

// If a parse throws, the static stays unset, so the next call parses again and throws again.
const Catalogs& catalogs() {
  // The embedded texts are fixed data: a failure here is a build mistake, caught by the tests.
  static const Catalogs c{parse_catalog(kEnglish, kEnglishCatalogText),
                          parse_catalog(kChinese, kChineseCatalogText)};
  return c;
}

std::string lower_ascii(std::string s) {
  for (auto& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A number as the JSON writer prints it.
std::string json_text(const Json& v) { return json::compact(v); }

// A string goes in bare, since the JSON writer would put quotes round it. Other values appear as
// JSON: true, null, [1,2].
std::string insert_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return json_text(v);
}

// For %lld: 3.0 prints as 3, 2.5 stays 2.5, and a boolean, null, array or object prints nothing.
std::string insert_integer(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return json_text(v);  // signed and unsigned alike
  if (!v.is_number_float()) return {};
  double d = v.get<double>();
  if (std::isfinite(d) && d == std::trunc(d)) {
    // A double cannot hold the largest int64, so the test is against 2^63 itself. Casting a value
    // outside the range is undefined, hence the clamp first.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    std::int64_t n = d >= kLimit   ? std::numeric_limits<std::int64_t>::max()
                     : d < -kLimit ? std::numeric_limits<std::int64_t>::min()
                                   : static_cast<std::int64_t>(d);
    return std::to_string(n);
  }
  // Only fractions and non-finite values get here. Fixed notation can need over 320 characters for
  // the tiniest doubles, which still fits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : json_text(v);
}

}  // namespace

const Catalog& catalog(std::string_view language) {
  return language == kChinese ? catalogs().zh : catalogs().en;
}

std::string language_from_preferences(const std::vector<std::string>& preferred) {
  for (const auto& entry : preferred) {
    std::string tag = settings::trim_space(entry);
    if (tag.empty()) continue;
    // Drops encoding and modifier: "zh_CN.UTF-8" becomes "zh_CN", then "zh-cn" below.
    tag = tag.substr(0, tag.find_first_of("@."));
    for (auto& ch : tag)
      if (ch == '_') ch = '-';
    tag = lower_ascii(tag);
    for (auto prefix : kChinesePrefixes) {
      // The prefix must end the tag or be followed by a hyphen: "zh-hans-hk" matches, while
      // "zh-hansx", "zh-tw" and plain "zh" do not.
      if (tag == prefix || (tag.size() > prefix.size() && tag.compare(0, prefix.size(), prefix) == 0 &&
                            tag[prefix.size()] == '-'))
        return kChinese;
    }
    return kEnglish;  // only the most preferred language counts
  }
  return kEnglish;
}

std::string language_for(const Json& config, const std::vector<std::string>& preferred) {
  if (config.is_object()) {
    auto it = config.find("language");
    if (it != config.end() && it->is_string())
      return it->get<std::string>() == kConfiguredChinese ? kChinese : kEnglish;
  }
  return language_from_preferences(preferred);
}

std::vector<std::string> preferred_languages() {
  std::vector<std::string> out;
  std::string list = env("LANGUAGE");
  std::size_t start = 0;
  // Empty items are skipped: "zh_CN::en" gives "zh_CN" and "en". After the last item start is one
  // past the size, which ends the loop.
  while (!list.empty() && start <= list.size()) {
    auto end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto v = env(name); !v.empty()) {
      out.push_back(v);
      break;
    }
  }
  return out;
}

std::string resolve_language() {
  return language_for(settings::read_config_lenient(), preferred_languages());
}

// A text without an entry comes back unchanged, so a missing translation shows the English key.
std::string translate_in(std::string_view language, std::string_view text) {
  const Catalog& c = catalog(language);
  auto it = c.find(std::string(text));
  return it == c.end() ? std::string(text) : it->second;
}

std::string translate(std::string_view text) { return translate_in(resolve_language(), text); }

std::string fill_template(std::string_view t, const std::vector<Json>& args) {
  std::string out;
  std::size_t i = 0;
  std::uint64_t sequential = 0;
  while (i < t.size()) {
    auto p = t.find('%', i);
    if (p == std::string_view::npos) {
      out.append(t.substr(i));
      break;
    }
    out.append(t.substr(i, p - i));
    if (p + 1 == t.size()) {
      out.push_back('%');
      break;
    }
    if (t[p + 1] == '%') {
      out.push_back('%');
      i = p + 2;
      continue;
    }
    std::size_t j = p + 1;
    std::optional<std::uint64_t> position;
    std::size_t k = j;
    while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k;
    // Digits count as a position only before a dollar sign. In "%5lld" j stays on the 5, so the
    // percent sign is printed as plain text.
    if (k > j && k < t.size() && t[k] == '$') {
      std::uint64_t n = 0;
      auto r = std::from_chars(t.data() + j, t.data() + k, n);
      // Position 0, or one too large for 64 bits, is dropped and the placeholder takes the next
      // argument in sequence.
      if (r.ec == std::errc() && n > 0) position = n;
      j = k + 1;
    }
    bool integer;
    if (t.substr(j, 3) == "lld") {
      integer = true;
      j += 3;
    } else if (j < t.size() && t[j] == '@') {
      integer = false;
      j += 1;
    } else {
      out.push_back('%');  // not a placeholder: the characters behind it are plain text
      i = p + 1;
      continue;
    }
    // Numbered placeholders leave the sequence alone: "%2$@ %@" uses the second argument, then the
    // first. An index past the arguments prints nothing.
    std::uint64_t index = position ? *position - 1 : sequential++;
    if (index < args.size()) out += integer ? insert_integer(args[index]) : insert_text(args[index]);
    i = j;
  }
  return out;
}

std::string format_translated(std::string_view key, const Json& args) {
  std::vector<Json> list;
  if (args.is_array()) list.assign(args.begin(), args.end());
  return fill_template(translate(key), list);
}

}  // namespace i18n
