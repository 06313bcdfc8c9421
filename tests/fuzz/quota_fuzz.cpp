// The quota readers of outside text: the sign-in credentials file, the OAuth usage reply (and the
// excerpt of an error body), the tool's quota reply with its pace and alert pass, the time stamps
// in them and the snapshots file. None may fail other than by its refusal; what is read back is
// sound (tokens non-empty and trimmed, times that print and read back alike).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/same_json.h"
#include "plan/plan.h"
#include "runtime/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto creds = plan::parse_credentials(text);
  if (creds && *creds) {
    const auto& c = **creds;
    fuzz::expect(!c.access_token.empty(), "credentials with an empty token");
    fuzz::expect(runtime::trim_unicode_space(c.access_token) == c.access_token, "an untrimmed token");
    fuzz::expect(!c.expires_at || std::isfinite(*c.expires_at), "a non-finite expiry");
  }

  if (auto usage = plan::decode_usage_response(text)) {
    for (const auto& w : {usage->five_hour, usage->seven_day, usage->seven_day_opus, usage->seven_day_sonnet})
      fuzz::expect(!w || !w->utilization || std::isfinite(*w->utilization), "a non-finite utilization");
  }
  std::string repaired = runtime::to_valid_utf8(text);
  std::string excerpt = plan::body_excerpt(repaired, plan::kExcerptChars);
  fuzz::expect(runtime::to_valid_utf8(excerpt) == excerpt, "an excerpt cut inside a character");
  fuzz::expect(runtime::utf8_code_points(excerpt).size() <= plan::kExcerptChars + 3,
               "an excerpt over its length");

  auto reply = plan::quota_reply_from_run(std::string(text));
  fuzz::expect(reply.is_object() && reply.contains("state"), "a quota reply without its state");
  if (reply["state"] == "ready" && reply["providers"].is_array()) {
    quota_pace::SharedHistory history;
    plan::QuotaEffects effects;
    effects.now = [] { return 1772712000.0; };
    effects.notify = [](const std::string&, const std::optional<std::string>&) { return runtime::Status{}; };
    effects.read_settings = [] { return json::Value::object(); };
    effects.store_crossings = [](const std::vector<plan::QuotaWindowRecord>&, std::uint32_t) {
      return plan::StoredCrossings{};
    };
    effects.log = [](std::string_view) {};
    plan::process_quota_reply(reply["providers"], history, effects);
  }

  if (auto ms = plan::parse_rfc3339_ms(text)) {
    auto printed = plan::format_rfc3339_ms(*ms);
    fuzz::expect(printed && plan::parse_rfc3339_ms(*printed) == ms,
                 "a time that does not print and read back");
  }
  (void)plan::parse_timestamp(text);
  if (auto list = plan::parse_snapshots(text)) {
    auto again = plan::parse_snapshots(plan::serialize_snapshots(*list));
    fuzz::expect(again && again->size() == list->size(), "snapshots that do not write and read back");
  }
  return 0;
}
