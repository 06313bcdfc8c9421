#pragma once
// Runs part of the test as an ordinary user, so a file root keeps to itself really cannot be
// read (root reads any file whatever its mode). The tests run as root in CI; elsewhere that part
// cannot drop and the caller skips.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(3);
    std::string answer = work();
    size_t off = 0;
    while (off < answer.size()) {
      ssize_t n = ::write(fds[1], answer.data() + off, answer.size() - off);
      if (n <= 0) ::_exit(4);
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child failed with status " + std::to_string(status);
  return answer;
}

}  // namespace testsupport
