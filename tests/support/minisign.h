#pragma once
// Keys and signatures made by the real `minisign` at test time (no secret key is ever committed).
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace testsupport {

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string base64(const std::string& bytes) {
  if (sodium_init() < 0) throw std::runtime_error("sodium");
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One key pair in a private folder.
class MinisignKey {
 public:
  MinisignKey() : dir_("minisign") {
    std::string cmd = "minisign -G -W -p " + shell_quote(pub().string()) + " -s " +
                      shell_quote(sec().string()) + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -G failed");
  }
  std::filesystem::path pub() const { return dir_.path() / "key.pub"; }
  std::filesystem::path sec() const { return dir_.path() / "key.sec"; }
  // The public key as the app configuration carries it: base64 of the key file.
  std::string config_value() const { return base64(read_all(pub())); }

  // The .minisig text of `data` with the trusted comment; `legacy` signs the bytes, not their hash.
  std::string sign(const std::string& data, const std::string& trusted, bool legacy = false) const {
    auto file = dir_.path() / "payload";
    std::ofstream(file, std::ios::binary) << data;
    return sign_file(file, trusted, legacy);
  }
  std::string sign_file(const std::filesystem::path& file, const std::string& trusted,
                        bool legacy = false) const {
    auto sig = dir_.path() / "payload.minisig";
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                      shell_quote(sec().string()) + " -x " + shell_quote(sig.string()) + " -t " +
                      shell_quote(trusted) + " -m " + shell_quote(file.string()) + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -S failed");
    return read_all(sig);
  }

 private:
  TempDir dir_;
};

}  // namespace testsupport
