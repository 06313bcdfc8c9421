/*
 * Accepts or refuses a downloaded package by checking its minisign signature against the
 * configured key. parse_public_key and parse_signature turn text into fixed-size binary fields;
 * verify_package then compares the key id, checks the signature over the data, checks the global
 * signature over the trusted comment, and looks at the version last. That order matters, because
 * the version in the comment means something only after the global signature has held. The first
 * check that fails ends the call with its own message, and nothing is kept between calls.
 */
#include "update/verify.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "runtime/utf8.h"
#include "update/status.h"

namespace update {
namespace {

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Line breaks inside the text are ignored. Since an end pointer is passed, libsodium stops at
  // the first foreign character without failing, so the end must be compared to refuse trailing
  // text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        "\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  // "a\r\nb\n" gives "a" and "b": a final newline adds no empty line.
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

runtime::Result<PublicKey> key_from_line(std::string_view line) {
  auto raw = base64_decode(trim(line));
  // The 42 bytes are a 2-byte algorithm mark, the 8-byte key id and the 32-byte key.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return runtime::fail("The updater key is not a minisign public key.");
  PublicKey k;
  std::memcpy(k.id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

runtime::Result<PublicKey> parse_public_key(std::string_view configured) {
  auto text = trim(configured);
  if (text.empty()) return runtime::fail("No updater key is configured.");
  std::string file;
  // The order of the three tries matters: a bare key line is itself valid base64, so it must be
  // tried as a key before the text is decoded as a whole key file.
  if (text.substr(0, kUntrusted.size()) == kUntrusted) {
    file = std::string(text);
  } else if (auto direct = key_from_line(text)) {
    return direct;
  } else if (auto decoded = base64_decode(text)) {
    file = std::move(*decoded);
  } else {
    return runtime::fail("The updater key is not a minisign public key.");
  }
  auto ls = lines(file);
  if (ls.size() < 2 || ls[0].substr(0, kUntrusted.size()) != kUntrusted)
    return runtime::fail("The updater key is not a minisign public key.");
  return key_from_line(ls[1]);
}

runtime::Result<Signature> parse_signature(std::string_view text) {
  auto ls = lines(text);
  if (ls.size() < 4 || ls[0].substr(0, kUntrusted.size()) != kUntrusted ||
      ls[2].substr(0, kTrusted.size()) != kTrusted)
    return runtime::fail("The update signature is malformed.");
  auto sig = base64_decode(trim(ls[1]));
  // The 74 bytes are a 2-byte algorithm mark, the 8-byte key id and the 64-byte signature.
  if (!sig || sig->size() != 74) return runtime::fail("The update signature is malformed.");
  Signature s;
  if (sig->compare(0, 2, "ED") == 0) {
    s.prehashed = true;
  } else if (sig->compare(0, 2, "Ed") != 0) {
    return runtime::fail("The update signature uses an unknown algorithm.");
  }
  std::memcpy(s.id.data(), sig->data() + 2, 8);
  std::memcpy(s.sig.data(), sig->data() + 10, 64);
  // Kept exactly as it stands after the prefix, without trimming, because the global signature
  // covers these bytes.
  s.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
  auto global = base64_decode(trim(ls[3]));
  if (!global || global->size() != 64) return runtime::fail("The update signature is malformed.");
  std::memcpy(s.global.data(), global->data(), 64);
  return s;
}

// Takes the first word that starts with "version:". "timestamp:5 version:1.4.0" gives "1.4.0";
// "version:" alone gives an empty string, not none.
std::optional<std::string> signed_version(std::string_view comment) {
  constexpr std::string_view kWord = "version:";
  while (!comment.empty()) {
    auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    auto end = comment.find_first_of(" \t");
    auto word = comment.substr(0, end);
    if (word.substr(0, kWord.size()) == kWord) return std::string(word.substr(kWord.size()));
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end);
  }
  return std::nullopt;
}

runtime::Status verify_package(const PublicKey& key, std::string_view data, std::string_view signature_b64,
                               std::string_view feed_version, std::string_view running) {
  if (sodium_init() < 0) return runtime::fail("The signature library could not start.");
  auto text = base64_decode(trim(signature_b64));
  if (!text) return runtime::fail("The update signature is not valid base64.");
  if (!runtime::is_valid_utf8(*text)) return runtime::fail("The update signature is not valid UTF-8 text.");
  auto sig = parse_signature(*text);
  if (!sig) return std::move(sig).take_error();
  // The id only tells which key was meant; the proof is the signature check below. Testing it
  // first gives a clearer message when the keys differ.
  if (sig->id != key.id) return runtime::fail("The update was signed with another key.");

  int bad;
  if (sig->prehashed) {
    // The digest must have the full 64 bytes and use no key, as in the signer's prehash; another
    // length would give another digest and fail.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig->sig.data(), digest, sizeof digest, key.key.data());
  } else {
    bad = crypto_sign_verify_detached(sig->sig.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                      data.size(), key.key.data());
  }
  if (bad) return runtime::fail("The update's signature does not match its contents.");

  // The signed message is the 64 signature bytes followed by the comment, which ties the comment
  // to this one package signature: it cannot be moved to another.
  std::string global_msg(reinterpret_cast<const char*>(sig->sig.data()), sig->sig.size());
  global_msg += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global.data(),
                                  reinterpret_cast<const unsigned char*>(global_msg.data()),
                                  global_msg.size(), key.key.data()))
    return runtime::fail("The update's trusted comment does not match its signature.");

  // The feed itself is not signed: only the signed version counts, or an old release could be
  // replayed under a newer feed entry.
  auto version = signed_version(sig->trusted_comment);
  if (!version) return runtime::fail("The update signature names no version.");
  if (*version != feed_version)
    return runtime::fail("The update was signed for version " + *version + ", not " +
                         std::string(feed_version) + ".");
  // is_newer is also false when a version does not parse, so such a version is refused here.
  if (!is_newer(*version, running))
    return runtime::fail("The signed update " + *version + " is not newer than the running " +
                         std::string(running) + ".");
  return {};
}

}  // namespace update
