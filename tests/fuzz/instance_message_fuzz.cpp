// The single-instance hand-over as the running instance reads it from its socket: any bytes give
// a message or nothing, a message holds only what the sender may pass on, and a message handed
// over again as the sender writes it reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/same_json.h"
// The reader is private to the facility; it is compiled here with it.
#include "platform/linux/single_instance.cpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto message = platform::parse_message(text);
  if (!message) return 0;
  fuzz::expect(message->startup_id.size() <= platform::kActivationIdCap, "a startup id over its cap");
  fuzz::expect(message->activation_token.size() <= platform::kActivationIdCap, "a token over its cap");

  nlohmann::json doc = platform::activation_members(*message);
  doc["cwd"] = message->cwd;
  doc["args"] = message->args;
  auto again = platform::parse_message(json::compact(doc));
  fuzz::expect(again.has_value(), "a message as the sender writes it was refused");
  fuzz::expect(again->cwd == message->cwd && again->args == message->args &&
                   again->startup_id == message->startup_id &&
                   again->activation_token == message->activation_token,
               "a message does not read back the same");
  return 0;
}
