// A write the exit cannot wait for any longer: what it made on the way goes, what it was replacing
// stays whole, and nothing new is made afterwards. It cannot be undone in a process, so each case
// runs as a test process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "json/json.h"
#include "runtime/in_flight.h"
#include "settings/locks.h"

namespace {

namespace fs = std::filesystem;

fs::path fresh_folder(const char* name) {
  fs::path dir = fs::path(::testing::TempDir()) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A lock held and a temporary written but not yet renamed, as a writer stopped by the exit has
// them: both go, the document keeps its old bytes, and a later write or lock is refused.
TEST(WritesCut, LeaveNoTemporaryNorLockAndTheOldFileWhole) {
  fs::path dir = fresh_folder("cut");
  fs::path doc = dir / "windows-settings.json";
  ASSERT_TRUE(json::write_file_atomic(doc, "{\"old\": true}\n"));
  auto lock = settings::acquire_prefs_lock(doc);
  ASSERT_TRUE(lock) << lock.error();
  fs::path temp = dir / ".windows-settings.json.0123456789abcdef.tmp";
  int fd = runtime::create_in_flight(temp,
                                     [&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600); });
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "{\"new\"", 6), 6);
  ::close(fd);

  EXPECT_EQ(runtime::abandon_files_in_flight(), 2u);

  EXPECT_EQ(names_in(dir), std::vector<std::string>{"windows-settings.json"});
  EXPECT_EQ(json::read_file(doc).value_or(""), "{\"old\": true}\n");
  auto late = json::write_file_atomic(doc, "{\"late\": true}\n");
  EXPECT_FALSE(late);
  EXPECT_FALSE(settings::acquire_prefs_lock(dir / "windows-dock.json"));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"windows-settings.json"});
  EXPECT_EQ(json::read_file(doc).value_or(""), "{\"old\": true}\n");
}

// A lock file another program made under the same name after ours went is theirs: it stays.
TEST(WritesCut, SparesALockTakenSinceByAnotherWriter) {
  fs::path dir = fresh_folder("spare");
  fs::path doc = dir / "windows-dock.json";
  fs::path lock_path = settings::prefs_lock_path(doc);
  {
    auto lock = settings::acquire_prefs_lock(doc);
    ASSERT_TRUE(lock) << lock.error();
    // Ours goes behind the holder's back (a takeover by the other program), theirs comes.
    fs::remove(lock_path);
    std::ofstream(lock_path) << "{\"pid\":1,\"at\":0}";
    runtime::abandon_files_in_flight();
    EXPECT_TRUE(fs::exists(lock_path)) << "another writer's lock was removed";
  }
  EXPECT_TRUE(fs::exists(lock_path));
}

}  // namespace
