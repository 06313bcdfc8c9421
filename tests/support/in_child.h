#pragma once
// Runs part of a test in a forked child set up differently from the test (another user, a file
// size limit), and hands its answer back through a pipe.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace testsupport {

// What `work` answers in a child once `prepare` has set it up; "child failed with status N" when
// `prepare` refused or the child did not end well.
inline std::string answer_of_child(const std::function<bool()>& prepare,
                                   const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    if (!prepare()) ::_exit(3);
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
