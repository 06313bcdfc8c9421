#pragma once
// Checks a downloaded package against a minisign signature: the key id must match, the signature
// may be prehashed ("ED", BLAKE2b-512) or over the bytes themselves ("Ed"), and the global
// signature covers the signature and its trusted comment, which names the release's version.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace update {

struct PublicKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> key{};
};

// The configured key: base64 of the two-line key file (as the app configuration carries it), the
// key file's text itself, or its bare key line. White space around it is ignored.
runtime::Result<PublicKey> parse_public_key(std::string_view configured);

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 64> sig{};
  std::string trusted_comment;  // without "trusted comment: "
  std::array<unsigned char, 64> global{};
};

// The text of a .minisig file.
runtime::Result<Signature> parse_signature(std::string_view text);

// The value of the "version:" word of a trusted comment.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Every refusal here is a verification failure. `signature_b64` is the feed's base64 of the
// .minisig file; the signed version must equal `feed_version` and be newer than `running`.
runtime::Status verify_package(const PublicKey& key, std::string_view data, std::string_view signature_b64,
                               std::string_view feed_version, std::string_view running);

}  // namespace update
