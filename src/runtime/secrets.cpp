/*
 * Collects secret values and replaces them in texts. The list is copy-on-write: adding builds a
 * new sorted vector and swaps the pointer under the mutex, so masking works on its snapshot
 * without holding the lock. An atomic flag lets masking skip the lock while nothing is remembered.
 */
#include "runtime/secrets.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/utf8.h"

namespace runtime {
namespace {

using Values = std::vector<std::string>;  // longest first

struct Known {
  std::mutex mutex;
  std::shared_ptr<const Values> values = std::make_shared<Values>();
  std::atomic<bool> any{false};
};

Known& known() {
  static Known* k = new Known;  // used by log lines written while the process exits
  return *k;
}

std::shared_ptr<const Values> snapshot() {
  Known& k = known();
  std::lock_guard g(k.mutex);
  return k.values;
}

}  // namespace

void remember_secret(std::string_view value) {
  std::string trimmed(trim_unicode_space(value));
  if (trimmed.size() < kMinSecretLength) return;
  Known& k = known();
  std::lock_guard g(k.mutex);
  if (std::find(k.values->begin(), k.values->end(), trimmed) != k.values->end()) return;
  auto next = std::make_shared<Values>(*k.values);
  next->push_back(std::move(trimmed));
  std::stable_sort(next->begin(), next->end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  k.values = std::move(next);
  // Set after the list is in place, so whoever sees true also finds the value in the snapshot.
  k.any.store(true);
}

bool any_known_secrets() { return known().any.load(); }

std::string mask_known_secrets(std::string_view text) {
  if (!any_known_secrets()) return std::string(text);
  auto values = snapshot();
  std::string out(text);
  for (const auto& v : *values) {
    // The search resumes behind the inserted mask, so a mask is never matched again by the same
    // value and the loop ends.
    for (std::size_t at = out.find(v); at != std::string::npos; at = out.find(v, at + kSecretMask.size()))
      out.replace(at, v.size(), kSecretMask);
  }
  return out;
}

}  // namespace runtime
