// The secret scrubber: any text goes through it, its answer is valid UTF-8 within the cap, and a
// key or credential put anywhere in the text never comes out.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/same_json.h"
#include "runtime/utf8.h"
#include "scrub/scrub.h"

namespace {

// 16 token characters found nowhere else: what must not survive.
constexpr std::string_view kSecret = "Q7xKp2Vz9LmW4rTb";

std::string key_text(int kind, FuzzedDataProvider& in) {
  switch (kind) {
    case 0:
      return "sk-ant-api03-" + std::string(kSecret);
    case 1:
      return "sk-proj-" + std::string(kSecret);
    case 2:
      return "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0." + std::string(kSecret);
    default: {
      std::string word = "bearer";
      for (char& c : word)
        if (in.ConsumeBool()) c = static_cast<char>(c - 'a' + 'A');
      return word + (in.ConsumeBool() ? "\t" : " ") + "x." + std::string(kSecret);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Any bytes at all first.
  std::string any(reinterpret_cast<const char*>(data), size);
  std::string out = scrub::scrub_secrets(any);
  fuzz::expect(runtime::to_valid_utf8(out) == out, "the scrubbed text is not valid UTF-8");
  fuzz::expect(runtime::utf8_code_points(out).size() <= scrub::kMaxChars + 3,
               "the scrubbed text is over the cap");

  // Then a key placed in the text. The text around it holds no copy of the secret, not even one
  // that only the dropped NULs would join.
  FuzzedDataProvider in(data, size);
  int kind = in.ConsumeIntegralInRange(0, 3);
  std::string key = key_text(kind, in);
  std::string text;
  for (char c : in.ConsumeRemainingBytesAsString())
    if (c != '\0') text.push_back(c);
  for (std::size_t at; (at = text.find(kSecret)) != std::string::npos;) text[at] = '#';
  std::size_t at = text.empty() ? 0 : static_cast<std::size_t>(data[0]) * 7 % (text.size() + 1);
  text.insert(at, key);
  fuzz::expect(scrub::scrub_secrets(text).find(kSecret) == std::string::npos,
               "a secret survived the scrubber");
  return 0;
}
