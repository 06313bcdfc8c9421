/*
 * Turns the subscription type and rate limit tier of a sign-in into one short plan label. Both
 * strings are lower-cased first, then the rules run in order and the first match returns, so their
 * order decides the result. The helpers pull a multiplier out of the tier and tidy up a tier that
 * no rule recognises.
 */
#include <optional>
#include <string>

#include "plan/plan.h"
#include "platform/text_case.h"

namespace plan {
namespace {

constexpr std::string_view kTierPrefix = "default_claude_";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The digits after the first "max" (past any "_" and "-"), when an "x" follows them.
std::optional<std::string> multiplier(std::string_view tier) {
  // For "default_claude_max_5x" the scan skips the "_" after "max", collects "5", finds the "x"
  // and returns "5".
  auto at = tier.find("max");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + 3;
  while (i < tier.size() && (tier[i] == '_' || tier[i] == '-')) ++i;
  std::size_t start = i;
  while (i < tier.size() && tier[i] >= '0' && tier[i] <= '9') ++i;
  if (i == start || i >= tier.size() || tier[i] != 'x') return std::nullopt;
  return std::string(tier.substr(start, i - start));
}

std::string cleaned_tier(std::string tier) {
  // "default_claude_free_plan" becomes "Free plan"; an empty remainder has nothing to show and
  // gets a general word.
  if (tier.starts_with(kTierPrefix)) tier.erase(0, kTierPrefix.size());
  if (tier.empty()) return "Subscription";
  for (auto& c : tier)
    if (c == '_') c = ' ';
  // The first character's upper-case form may be longer than the character itself.
  std::size_t first = 1;
  while (first < tier.size() && (static_cast<unsigned char>(tier[first]) & 0xC0) == 0x80) ++first;
  return platform::utf8_upper(std::string_view(tier).substr(0, first)) + tier.substr(first);
}

}  // namespace

std::string plan_tier_label(const std::optional<std::string>& subscription_type,
                            const std::optional<std::string>& rate_limit_tier) {
  const std::string sub = subscription_type ? platform::utf8_lower(*subscription_type) : std::string();
  const std::string tier = rate_limit_tier ? platform::utf8_lower(*rate_limit_tier) : std::string();
  const bool has_max = contains(tier, "max");
  const auto mult = multiplier(tier);

  // Team and enterprise come before the "max" rules, or a team tier containing "max" would be
  // labelled as a personal plan. The tier decides here only when the subscription type is empty.
  if (sub == "team" || (sub.empty() && contains(tier, "team"))) return has_max ? "Team Premium" : "Team";
  if (sub == "enterprise" || (sub.empty() && contains(tier, "enterprise")))
    return has_max ? "Enterprise Premium" : "Enterprise";
  if (contains(tier, "ultra")) return "Ultra";
  // A multiplier of 20 has its own name; others are shown as they are, such as "Max 5x".
  if (mult) return *mult == "20" ? "Ultra" : "Max " + *mult + "x";
  if (sub == "max" || has_max) return "Max";
  if (sub == "pro" || contains(tier, "pro")) return "Pro";
  return cleaned_tier(tier);
}

}  // namespace plan
