#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/pool.h"
#include "support/as_user.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace {

TEST(Log, TimestampsAcrossLeapDaysAndYearEnds) {
  struct Case {
    std::int64_t seconds;
    const char* stamp;
  };
  for (const Case& c : {Case{951782400, "2000-02-29 00:00:00Z"}, Case{951868800, "2000-03-01 00:00:00Z"},
                        Case{1735689599, "2024-12-31 23:59:59Z"}, Case{0, "1970-01-01 00:00:00Z"},
                        Case{-86400 * 400, "1970-01-01 00:00:00Z"}, Case{4107542400, "2100-03-01 00:00:00Z"},
                        Case{253402300799, "9999-12-31 23:59:59Z"}})
    EXPECT_EQ(runtime::log_timestamp(c.seconds), c.stamp) << c.seconds;
}

TEST(Log, TrailingWhiteSpaceTrimmedLeadingKept) {
  struct Case {
    const char* message;
    const char* trimmed;
  };
  for (const Case& c : {Case{"", ""}, Case{"abc  ", "abc"}, Case{"abc\r\n", "abc"}, Case{"  abc", "  abc"},
                        Case{"a\nb", "a\nb"}, Case{"x\t\v\f ", "x"}, Case{"x\u00a0\u3000\u2028", "x"},
                        Case{"x\u200b", "x\u200b"} /* zero-width space is not white space */,
                        Case{"caf\u00e9 ", "caf\u00e9"}})
    EXPECT_EQ(runtime::trim_trailing_whitespace(c.message), c.trimmed);
  EXPECT_EQ(runtime::format_log_line(0, "  m \n"), "1970-01-01 00:00:00Z   m\n");
  EXPECT_EQ(runtime::format_log_line(0, ""), "1970-01-01 00:00:00Z \n");
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Log, RotatesAtTheThresholdNotBelow) {
  for (std::uintmax_t size : {runtime::kLogRotateBytes - 1, runtime::kLogRotateBytes}) {
    testsupport::TempDir dir;
    auto folder = dir.path() / "tallyfox-menubar";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "tallyfox.log") << std::string(size, 'x');
    std::ofstream(folder / "tallyfox.log.1") << "old";
    runtime::log_line_in(folder, "next", 0);
    bool rotated = size >= runtime::kLogRotateBytes;
    EXPECT_EQ(std::filesystem::exists(folder / "tallyfox.log.1") && slurp(folder / "tallyfox.log.1") != "old",
              rotated);
    auto current = slurp(folder / "tallyfox.log");
    if (rotated) {
      EXPECT_EQ(current, "1970-01-01 00:00:00Z next\n");
    } else {
      EXPECT_EQ(current.size(), size + 26);
    }
  }
}

TEST(Log, CreatesPrivateFolderAndFileAndKeepsConcurrentLinesWhole) {
  testsupport::TempDir dir;
  auto folder = dir.path() / "a" / "tallyfox-menubar";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) runtime::log_line_in(folder, "thread " + std::to_string(t) + " line", 1);
    });
  for (auto& th : threads) th.join();
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "tallyfox.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(folder / "tallyfox.log");
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_TRUE(line.rfind("1970-01-01 00:00:01Z thread ", 0) == 0 && line.ends_with(" line")) << line;
  }
  EXPECT_EQ(lines, 400);
}

TEST(Log, NothingHappensWithoutAFolder) {
  testsupport::TempDir dir;
  auto blocker = dir.path() / "file";
  std::ofstream(blocker) << "x";
  runtime::log_line_in(blocker / "tallyfox-menubar", "m", 0);  // a file where a folder must go
  EXPECT_FALSE(std::filesystem::exists(blocker / "tallyfox-menubar"));
}

// What `work` writes to stderr, caught on a pipe: a file would fall under a child's size limit.
std::string stderr_of(const std::function<void()>& work) {
  int p[2];
  if (::pipe(p) != 0 || ::dup2(p[1], STDERR_FILENO) < 0) return "no stderr pipe";
  ::close(p[1]);
  work();
  ::close(STDERR_FILENO);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  return out;
}

// A log the app cannot write must not silence it: the lines go to stderr, after one line that
// names the folder and why. The folder left to root (what one `sudo` run leaves; run as an ordinary
// user, since root passes every mode check), one that cannot be made below such a folder, and a
// log file that cannot grow (a full disk, played by a file size limit, which binds root too),
// with no room at all or room for part of a line; the file is left as it was, no torn line in it.
TEST(Log, LinesTheFolderCannotTakeGoToStderrAfterOneSayingWhy) {
  testsupport::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto roots = dir.path() / "roots";
  std::filesystem::create_directories(roots);
  ::chmod(roots.c_str(), 0700);
  constexpr rlim_t kLimit = 4096;
  using Runner = std::function<std::optional<std::string>(const std::function<std::string()>&)>;
  const Runner as_nobody = [](const std::function<std::string()>& work) {
    return testsupport::as_nobody(work);
  };
  const Runner size_limited = [](const std::function<std::string()>& work) {
    return std::optional(testsupport::with_file_size_limit(kLimit, work));
  };
  struct Case {
    std::filesystem::path folder;
    Runner run;
    const char* why;
    std::optional<std::size_t> log_bytes;  // the log file before, and after
  };
  const Case cases[] = {
      {roots, as_nobody, "Permission denied", std::nullopt},
      {roots / "tallyfox-menubar", as_nobody, "Permission denied", std::nullopt},
      {dir.path() / "full", size_limited, "File too large", kLimit},
      {dir.path() / "nearly-full", size_limited, "File too large", kLimit - 10},
  };
  bool skipped = false;
  for (const auto& c : cases) {
    const auto log = c.folder / "tallyfox.log";
    if (c.log_bytes) {
      std::filesystem::create_directories(c.folder);
      std::ofstream(log) << std::string(*c.log_bytes, 'x');
    }
    auto told = c.run([&] {
      return stderr_of([&] {
        runtime::log_line_in(c.folder, "first", 0);
        runtime::log_line_in(c.folder, "second", 1);
      });
    });
    if (!told) {
      skipped = true;  // needs root to run part of the test as an ordinary user
      continue;
    }
    EXPECT_EQ(*told, "1970-01-01 00:00:00Z tallyfox: cannot write the log in " + c.folder.string() + ": " +
                         c.why +
                         "; its lines go to stderr\n"
                         "1970-01-01 00:00:00Z first\n1970-01-01 00:00:01Z second\n");
    if (c.log_bytes) {
      const std::string kept = slurp(log);
      const auto torn = kept.find_first_not_of('x');
      EXPECT_EQ(torn == std::string::npos ? "" : kept.substr(torn), "") << "a torn line in " << log;
      EXPECT_EQ(kept.size(), *c.log_bytes) << log;
    }
  }
  if (skipped) GTEST_SKIP() << "needs root to run part of the test as an ordinary user";
}

TEST(Guarded, PoisonedByAHolderThatThrows) {
  runtime::Guarded<int> g(1);
  try {
    auto l = g.lock();
    ASSERT_TRUE(l.ok());
    **l = 2;
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  auto again = g.lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(g.lock_if_healthy().has_value());
  EXPECT_FALSE(g.copy().ok());
}

TEST(Guarded, HealthyAfterOrdinaryUse) {
  runtime::Guarded<std::string> g("a");
  { **g.lock() += "b"; }
  EXPECT_EQ(*g.copy(), "ab");
}

TEST(Pool, GrowsSoBlockedTasksDoNotStarveOthers) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  for (int i = 0; i < 6; ++i) runtime::spawn([gate] { gate.wait(); });
  std::promise<void> ran;
  runtime::spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  release.set_value();
}

TEST(Pool, ATaskThatThrowsDoesNotTakeTheWorkerDown) {
  runtime::spawn([] { throw std::runtime_error("x"); });
  std::promise<void> ran;
  runtime::spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(Log, WritesOnlyWhereTheAppToldIt) {
  testsupport::TempHome home;
  runtime::log_line("before any folder");
  EXPECT_FALSE(std::filesystem::exists(home.data_dir()));  // the user's own data folder stays untouched
  auto folder = home.root() / "logs";
  runtime::set_log_folder(folder);
  runtime::log_line("told");
  runtime::set_log_folder(std::nullopt);
  runtime::log_line("after");
  auto text = slurp(folder / "tallyfox.log");
  EXPECT_TRUE(text.ends_with(" told\n")) << text;
  EXPECT_EQ(text.find("before"), std::string::npos);
  EXPECT_EQ(text.find("after"), std::string::npos);
}

}  // namespace
