#pragma once
// A minimal app page for GTK shell tests: index.html loads /assets/probe.js, the test's own script.
// Assets are served brotli-compressed, as the real build embeds them.
#include <brotli/encode.h>

#include <cstdint>
#include <string>

namespace testsupport {

inline constexpr const char* kProbePage =
    "<!doctype html><html><head><title>TallyFox</title></head><body><div id=\"root\"></div>"
    "<script src=\"/assets/probe.js\"></script></body></html>";

inline std::string brotli(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

}  // namespace testsupport
