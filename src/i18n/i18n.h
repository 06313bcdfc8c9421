#pragma once
// The app's texts in English and Simplified Chinese: two English-keyed catalogs compiled into the
// program, the language rule, and the translator with printf-style positional placeholders.
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace i18n {

using Catalog = std::map<std::string, std::string>;  // English text -> text to show

inline constexpr const char* kEnglish = "en";
inline constexpr const char* kChinese = "zh-Hans";

// The catalog of "en" or "zh-Hans" (any other id gives English). Parsed once, on first use.
const Catalog& catalog(std::string_view language);

// The OS rule over the preferred languages, most preferred first: only the first non-blank entry
// counts, and it is Chinese for zh-Hans, zh-CN and zh-SG in any spelling ("zh_CN.UTF-8" too).
std::string language_from_preferences(const std::vector<std::string>& preferred);

// The whole rule: a string `language` in config.json decides ("zh-CN" exactly is Chinese, any
// other string English); otherwise the preferred languages do.
std::string language_for(const nlohmann::json& config, const std::vector<std::string>& preferred);

// The desktop's preferred languages: the LANGUAGE list, then the first set of LC_ALL,
// LC_MESSAGES and LANG.
std::vector<std::string> preferred_languages();

// Decided afresh on every call from config.json and the environment.
std::string resolve_language();

std::string translate(std::string_view text);
std::string translate_in(std::string_view language, std::string_view text);

// Fills "%@", "%lld", "%N$@", "%N$lld" and "%%" from `args` (pure).
std::string fill_template(std::string_view tmpl, const std::vector<nlohmann::json>& args);

// translate(key), then fill_template with `args` (a JSON array; anything else counts as empty).
std::string format_translated(std::string_view key, const nlohmann::json& args);

}  // namespace i18n
