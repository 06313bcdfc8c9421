// Signatures made by the real minisign at test time, checked by the app's verifier.
#include <gtest/gtest.h>

#include "support/minisign.h"
#include "update/verify.h"

namespace {

using testsupport::base64;

// Both key pairs are made once for the suite and shared by its tests, which sign with them or read
// the public half but change nothing. pub() takes the key of key_ through the parser that
// PublicKeyForms tests, so a signature by other_ is well formed yet must not verify.
class UpdateVerify : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new testsupport::MinisignKey();
    other_ = new testsupport::MinisignKey();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  static update::PublicKey pub() { return update::parse_public_key(key_->config_value()).value(); }

  static inline testsupport::MinisignKey* key_ = nullptr;
  static inline testsupport::MinisignKey* other_ = nullptr;
  const std::string data_ = std::string(100000, 'p') + "package";
};

TEST_F(UpdateVerify, PrehashedAndLegacySignaturesPass) {
  for (bool legacy : {false, true}) {
    // The line break in the search below ties the two letters to the start of a line, so the same
    // pair inside other base64 text doesn't count.
    auto sig = key_->sign(data_, "timestamp:1 version:1.0.0 file:pkg", legacy);
    // The algorithm shows in the signature line: "Ed" encodes as RW, "ED" as RU.
    EXPECT_NE(sig.find(legacy ? "\nRW" : "\nRU"), std::string::npos);
    auto got = update::verify_package(pub(), data_, base64(sig), "1.0.0", "0.9.28");
    EXPECT_TRUE(got.ok()) << (legacy ? "legacy: " : "prehashed: ") << got.error();
  }
}

TEST_F(UpdateVerify, EveryTamperingIsRefused) {
  // The table starts from a call that passes: data_, this signature, feed 1.0.0 and running
  // 0.9.28. Only the refusal is asserted, not its reason, so a row should depart from that call
  // just as its name says.
  const std::string good = key_->sign(data_, "version:1.0.0");
  std::string changed = data_;
  // Flips 'p' (0x70) to 'q' (0x71), leaving the length as it was.
  changed[5000] ^= 1;
  std::string bad_utf8 = good;
  // The byte 0xff can't occur in valid UTF-8.
  bad_utf8.replace(bad_utf8.find("version"), 1, "\xff");
  std::string comment_edited = good;
  // Thirteen characters replace thirteen. That row's feed also says 9.0.0, so the version
  // comparison would agree and only the signature over the trusted comment can refuse it.
  comment_edited.replace(comment_edited.find("version:1.0.0"), 13, "version:9.0.0");
  struct Row {
    const char* name;
    std::string data;
    std::string signature_b64;
    std::string feed_version;
    std::string running;
  } rows[] = {
      {"a changed byte", changed, base64(good), "1.0.0", "0.9.28"},
      {"another key", data_, base64(other_->sign(data_, "version:1.0.0")), "1.0.0", "0.9.28"},
      {"signature not base64", data_, "@@not base64@@", "1.0.0", "0.9.28"},
      {"signature not UTF-8", data_, base64(bad_utf8), "1.0.0", "0.9.28"},
      {"trusted comment edited", data_, base64(comment_edited), "9.0.0", "0.9.28"},
      {"not a signature file", data_, base64("hello\nworld\n"), "1.0.0", "0.9.28"},
      {"version differs from the feed", data_, base64(good), "1.0.1", "0.9.28"},
      {"no version signed", data_, base64(key_->sign(data_, "timestamp:1 file:pkg")), "1.0.0", "0.9.28"},
      {"signed version is the running one", data_, base64(good), "1.0.0", "1.0.0"},
      {"signed version is older", data_, base64(good), "1.0.0", "1.2.0"},
  };
  for (const auto& r : rows) {
    auto got = update::verify_package(pub(), r.data, r.signature_b64, r.feed_version, r.running);
    EXPECT_FALSE(got.ok()) << r.name;
  }
}

TEST_F(UpdateVerify, PublicKeyForms) {
  std::string file = testsupport::read_all(key_->pub());
  // Drops the comment line and keeps the key. A minisign public key is 42 bytes, or 56 base64
  // characters; the 20 characters of the truncated row decode to just 15 bytes.
  std::string line = file.substr(file.find('\n') + 1);
  struct Row {
    const char* name;
    std::string value;
    bool ok;
  } rows[] = {
      {"base64 of the key file", key_->config_value(), true},
      {"with blanks around", "  " + key_->config_value() + "\n", true},
      {"the key file itself", file, true},
      {"the bare key line", line, true},
      {"empty", "", false},
      {"blank", " \t ", false},
      {"not base64", "!!!!", false},
      {"base64 of other text", base64("untrusted comment: x\nnot a key\n"), false},
      {"a truncated key line", line.substr(0, 20), false},
  };
  for (const auto& r : rows) EXPECT_EQ(update::parse_public_key(r.value).ok(), r.ok) << r.name;
  EXPECT_EQ(update::parse_public_key(key_->config_value())->id, update::parse_public_key(line)->id);
}

TEST(UpdateSignedVersion, ReadsTheVersionWord) {
  // A tab separates words as a space does. An empty version is still an answer, unlike nullopt,
  // and "version:" must begin the word, so "myversion:" doesn't match.
  EXPECT_EQ(update::signed_version("timestamp:1\tversion:1.2.3 file:x"), "1.2.3");
  EXPECT_EQ(update::signed_version("version:"), "");
  EXPECT_EQ(update::signed_version("myversion:1.0 file:x"), std::nullopt);
  EXPECT_EQ(update::signed_version(""), std::nullopt);
}

}  // namespace
