#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/as_user.h"
#include "support/temp_dir.h"

namespace {

// What an ordinary user is told about each folder of theirs that one `sudo` run may have left to
// root; the answers come from a child that really is that user (root passes every mode check).
TEST(Folders, UnusableFolderSaysWhyAndMakesNothing) {
  testsupport::TempDir dir;
  const auto& top = dir.path();
  ::chmod(top.c_str(), 0755);
  const auto mine = top / "mine", roots = top / "roots", roots_open = top / "roots-open";
  std::filesystem::create_directories(mine);
  std::ofstream(mine / "file") << "x";
  testsupport::give_to_nobody(mine);
  std::filesystem::create_directories(roots);
  ::chmod(roots.c_str(), 0700);
  std::filesystem::create_directories(roots_open);
  ::chmod(roots_open.c_str(), 0755);
  struct Case {
    std::filesystem::path folder;
    std::string why;  // "" when usable
  };
  const Case cases[] = {
      {mine, ""},
      {mine / "new" / "deeper", ""},
      {roots, "Permission denied"},
      {roots / "webview", "Permission denied"},
      {roots_open / "webview" / "data", "cannot be made in " + roots_open.string() + ": Permission denied"},
      {mine / "file", (mine / "file").string() + " is not a folder"},
      {mine / "file" / "below", "Not a directory"},
  };
  for (const auto& c : cases) {
    auto answer = testsupport::as_nobody([&] { return platform::folder_unusable(c.folder).value_or(""); });
    if (!answer) GTEST_SKIP() << "needs root to run part of the test as an ordinary user";
    EXPECT_EQ(*answer, c.why) << c.folder;
  }
  EXPECT_FALSE(std::filesystem::exists(mine / "new"));
}

}  // namespace
