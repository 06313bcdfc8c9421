#pragma once
// Child processes of a test: started with an environment of their own, stopped (SIGTERM, then
// SIGKILL) and reaped when they go out of scope.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/wait.h"

extern char** environ;

namespace testsupport {

using Env = std::map<std::string, std::string>;

inline Env current_env() {
  Env e;
  for (char** p = environ; *p; ++p) {
    std::string kv = *p;
    auto eq = kv.find('=');
    if (eq != std::string::npos) e[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return e;
}

struct Child {
  pid_t pid = -1;
  int status = -1;
  Child() = default;
  Child(const std::vector<std::string>& argv, const Env& env, int stdout_fd = -1, int stderr_fd = -1) {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    std::vector<std::string> kv;
    for (auto& [k, v] : env) kv.push_back(k + "=" + v);
    for (auto& s : kv) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
    if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stderr_fd, 2);
    if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)), status(o.status) {}
  Child& operator=(Child&& o) noexcept {
    stop();
    pid = std::exchange(o.pid, -1);
    status = o.status;
    return *this;
  }
  ~Child() { stop(); }
  bool running() {
    if (pid <= 0) return false;
    int st;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      status = st;
      pid = -1;
      return false;
    }
    return true;
  }
  // Exit code after waiting up to `limit`; -1 while still running or when killed by a signal.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds{30}) {
    wait_until([&] { return !running(); }, limit);
    if (pid > 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void kill9() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!wait_until([&] { return !running(); }, std::chrono::seconds{5})) kill9();
  }
};

// Reads one line a child prints on a pipe (an address, a display number); empty at the end of
// the stream or after `limit`.
inline std::string read_line(int fd, std::chrono::milliseconds limit = std::chrono::seconds{30}) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  char c;
  while (std::chrono::steady_clock::now() < end) {
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') break;
      out += c;
    } else if (n == 0) {
      break;
    }
  }
  return out;
}

// Starts `argv` with extra environment entries and stdin fed from `input`; returns its pid.
// For daemons that read a secret on stdin; stop it with stop_process.
inline pid_t start_process(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra,
                           const std::string& input = {}, int* stdout_fd = nullptr) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
  Env env = current_env();
  for (const auto& e : env_extra) {
    auto eq = e.find('=');
    env[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
  }
  std::vector<std::string> kv;
  for (auto& [k, v] : env) kv.push_back(k + "=" + v);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : kv) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc == 0 && !input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  if (stdout_fd)
    *stdout_fd = out[0];
  else
    ::close(out[0]);
  return pid;
}

inline void stop_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace testsupport
