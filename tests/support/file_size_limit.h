#pragma once
// Runs part of a test in a child whose files cannot grow past a limit (RLIMIT_FSIZE), so a write
// fails half-way for real, whoever runs the tests (root ignores modes, not this limit).
#include <signal.h>
#include <sys/resource.h>

#include <functional>
#include <string>

#include "support/in_child.h"

namespace testsupport {

// What `work` answers, run in a child whose writes past `bytes` into any file fail with EFBIG.
inline std::string with_file_size_limit(rlim_t bytes, const std::function<std::string()>& work) {
  return answer_of_child(
      [bytes] {
        ::signal(SIGXFSZ, SIG_IGN);  // the write then answers EFBIG rather than ending the child
        rlimit limit{bytes, bytes};
        return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
      },
      work);
}

}  // namespace testsupport
