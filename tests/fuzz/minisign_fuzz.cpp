// The updater's minisign readers: any key text or signature file is read or refused, and a
// package verifies only with a signature made for it. The run signs with a key of its own made at
// start: a changed byte of the signature file passes only where minisign itself ignores it.
#include <fuzzer/FuzzedDataProvider.h>
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/same_json.h"
#include "runtime/utf8.h"
#include "update/status.h"
#include "update/verify.h"

namespace {

unsigned char g_public[crypto_sign_PUBLICKEYBYTES];
unsigned char g_secret[crypto_sign_SECRETKEYBYTES];
const unsigned char kKeyId[8] = {1, 2, 3, 4, 5, 6, 7, 8};

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // its NUL
  return out;
}

std::string detached(const std::string& message) {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       g_secret);
  return std::string(reinterpret_cast<char*>(sig), sizeof sig);
}

// A .minisig file as minisign writes it; the untrusted comment line is where `untrusted` ends.
std::string signature_file(const std::string& data, const std::string& comment, bool prehashed,
                           std::size_t& untrusted) {
  std::string signed_part = data;
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    signed_part.assign(reinterpret_cast<char*>(digest), sizeof digest);
  }
  std::string sig = detached(signed_part);
  std::string line =
      std::string(prehashed ? "ED" : "Ed") + std::string(reinterpret_cast<const char*>(kKeyId), 8) + sig;
  std::string head = "untrusted comment: signature from a fuzz key";
  untrusted = head.size();
  return head + "\n" + base64(line) + "\ntrusted comment: " + comment + "\n" +
         base64(detached(sig + comment)) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (sodium_init() < 0) return 1;
  crypto_sign_keypair(g_public, g_secret);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string text = in.ConsumeRandomLengthString(1024);
  (void)update::parse_public_key(text);
  if (auto s = update::parse_signature(text)) (void)update::signed_version(s->trusted_comment);

  update::PublicKey key;
  std::copy(std::begin(kKeyId), std::end(kKeyId), key.id.begin());
  std::copy(std::begin(g_public), std::end(g_public), key.key.begin());
  const bool prehashed = in.ConsumeBool();
  const std::string feed_version = in.ConsumeRandomLengthString(16);
  const std::string running = in.ConsumeRandomLengthString(16);
  const std::string comment = in.ConsumeRandomLengthString(256);
  const bool flip = in.ConsumeBool();
  const std::size_t at = in.ConsumeIntegral<std::size_t>();
  const auto mask = in.ConsumeIntegralInRange<unsigned char>(1, 255);
  const std::string package = in.ConsumeRemainingBytesAsString();

  std::size_t untrusted = 0;
  std::string file = signature_file(package, comment, prehashed, untrusted);
  // The comment is one line of UTF-8 text (a carriage return at its end goes with the line break).
  const bool fine_comment = comment.find('\n') == std::string::npos && !comment.ends_with('\r') &&
                            runtime::to_valid_utf8(comment) == comment;
  auto version = update::signed_version(comment);
  const bool expected = fine_comment && version == feed_version && update::is_newer(*version, running);
  if (!flip) {
    bool ok = update::verify_package(key, package, base64(file), feed_version, running).ok();
    fuzz::expect(ok == expected, ok ? "a signature passed that names another or an older version"
                                    : "a genuine signature was refused");
    return 0;
  }
  std::size_t pos = at % file.size();
  file[pos] = static_cast<char>(file[pos] ^ mask);
  if (!update::verify_package(key, package, base64(file), feed_version, running).ok()) return 0;
  // What minisign ignores: the untrusted comment's text, the final line break, a carriage return.
  bool harmless = (pos >= std::string_view("untrusted comment:").size() && pos < untrusted) ||
                  pos == file.size() - 1 || file[pos] == '\r';
  fuzz::expect(harmless, "a changed signature file still verified");
  return 0;
}
