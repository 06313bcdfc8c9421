#pragma once
// Runs part of the test as an ordinary user, so a file root keeps to itself really cannot be
// read (root reads any file whatever its mode). The tests run as root in CI; elsewhere that part
// cannot drop and the caller skips.
#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/in_child.h"

namespace testsupport {

inline constexpr uid_t kNobody = 65534;

// Hands `root` and everything under it to the ordinary user, as a home of theirs would be.
inline void give_to_nobody(const std::filesystem::path& root) {
  (void)::lchown(root.c_str(), kNobody, kNobody);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    (void)::lchown(it->path().c_str(), kNobody, kNobody);
}

// A file of root's that only root may read, as a `sudo` run leaves one.
inline void keep_to_root(const std::filesystem::path& file) {
  (void)::lchown(file.c_str(), 0, 0);
  (void)::chmod(file.c_str(), 0600);
}

// What `work` answers, run in a child that has dropped to uid and gid 65534 with no groups; none
// when this process cannot drop (it is not root).
inline std::optional<std::string> as_nobody(const std::function<std::string()>& work) {
  if (::geteuid() != 0) return std::nullopt;
  return answer_of_child(
      [] {
        return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
               ::setresuid(kNobody, kNobody, kNobody) == 0;
      },
      work);
}

}  // namespace testsupport
