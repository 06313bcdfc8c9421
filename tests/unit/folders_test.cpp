/*
 * Checks how the app finds folders and files that the current user cannot use or does not own. The
 * tests build trees as root, hand parts of them to an unprivileged user, and compare the answers
 * with tables of expected paths or messages. The first two ask from a child running as that user
 * and are skipped if no such child can be had; the last asks as root and is skipped for anyone
 * else. Ownership depends on the order of steps: what is created after a tree was handed over
 * stays root's.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/as_user.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace {

// What an ordinary user is told about each folder of theirs that one `sudo` run may have left to
// root; the answers come from a child that really is that user (root passes every mode check).
TEST(Folders, UnusableFolderSaysWhyAndMakesNothing) {
  testsupport::TempDir dir;
  // Opened to 0755 below so that the unprivileged child can pass through to the folders under
  // test; otherwise each answer would be about this folder.
  const auto& top = dir.path();
  ::chmod(top.c_str(), 0755);
  const auto mine = top / "mine", roots = top / "roots", roots_open = top / "roots-open";
  std::filesystem::create_directories(mine);
  std::ofstream(mine / "file") << "x";
  // Done after the file is written, so that the file is handed over along with its folder.
  testsupport::give_to_nobody(mine);
  std::filesystem::create_directories(roots);
  ::chmod(roots.c_str(), 0700);
  std::filesystem::create_directories(roots_open);
  ::chmod(roots_open.c_str(), 0755);
  struct Case {
    std::filesystem::path folder;
    std::string why;  // "" when usable
  };
  // An existing folder, or one hidden behind a closed parent, gives just the system's reason. A
  // folder that could not be made names the nearest existing parent: for roots-open/webview/data
  // that is roots-open, as webview does not exist either. A file in the folder's place gets its
  // own wording, while a path below a file gets the system's "Not a directory".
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
    // An empty string stands for usable here, which keeps it apart from a missing answer, the sign
    // that no child could run as the other user.
    auto answer = testsupport::as_nobody([&] { return platform::folder_unusable(c.folder).value_or(""); });
    if (!answer) GTEST_SKIP() << "needs root to run part of the test as an ordinary user";
    EXPECT_EQ(*answer, c.why) << c.folder;
  }
  // The question about mine/new/deeper was answered as usable, yet asking must not have created
  // any part of it.
  EXPECT_FALSE(std::filesystem::exists(mine / "new"));
}

// What an ordinary user is told belongs to someone else among the app's files: the outermost of
// each, found from the home folder down, as a child that really is that user sees them.
TEST(Folders, OwnedByOthersListsTheOutermostOfEach) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path& home)> make;  // as root, after the home was given to the user
    std::vector<const char*> paths;                  // asked about, under the home
    std::vector<const char*> expected;               // under the home's folder, sorted
  };
  // Changes the owner of the last folder only; parents that create_directories makes on the way
  // are root's because root runs it. The results are ignored, since a run without root ends in the
  // skip below.
  auto folder_of_root = [](const fs::path& p, mode_t mode) {
    fs::create_directories(p);
    (void)::chown(p.c_str(), 0, 0);
    (void)::chmod(p.c_str(), mode);
  };
  auto file_of_root = [](const fs::path& p) {
    std::ofstream(p) << "x";
    testsupport::keep_to_root(p);
  };
  // Each entry names the topmost foreign path and nothing beneath it. In the first, the settings
  // file is root's too but is covered by its folder, and the missing path adds nothing. In the
  // third, three paths share the foreign .local, which is listed once.
  const Case cases[] = {
      {"a folder of root's, not what it holds",
       [&](const fs::path& home) {
         folder_of_root(home / ".config/tallyfox", 0700);
         file_of_root(home / ".config/tallyfox/windows-settings.json");
       },
       {".config/tallyfox", ".local/share/missing"},
       {".config/tallyfox"}},
      {"files of root's in the user's folders",
       [&](const fs::path& home) {
         fs::create_directories(home / ".local/share/app/webview/data");
         std::ofstream(home / ".local/share/app/webview/data/mine") << "x";
         // The order matters: webview, data and mine go to the user here, while status.json and
         // store are made afterwards and so stay root's. Those two alone are expected.
         testsupport::give_to_nobody(home / ".local/share/app");
         file_of_root(home / ".local/share/app/status.json");
         folder_of_root(home / ".local/share/app/webview/data/store", 0700);
       },
       {".local/share/app"},
       {".local/share/app/status.json", ".local/share/app/webview/data/store"}},
      {"a folder of root's on the way, once for all below it",
       [&](const fs::path& home) {
         folder_of_root(home / ".local/share/app", 0755);
         folder_of_root(home / ".local/share/keys", 0755);
         (void)::chown((home / ".local/share").c_str(), 0, 0);
         (void)::chown((home / ".local").c_str(), 0, 0);
       },
       {".local/share/app", ".local/share/keys", ".local/share"},
       {".local"}},
      {"links are not followed into, but are on the way",
       [&](const fs::path& home) {
         fs::create_directories(home / "dotfiles/app");
         testsupport::give_to_nobody(home / "dotfiles");
         file_of_root(home / "dotfiles/app/settings.json");
         file_of_root(home / "roots-file");
         // The link's target is root's, but lchown below gives the link itself to the user, so the
         // entry is not listed: the link's owner counts here, not its target's.
         fs::create_symlink(home / "roots-file", home / ".config/entry.desktop");
         // The path .config/linked/app leads through this link. The root-owned file below it is
         // reported under the path that was asked about, not under dotfiles.
         fs::create_symlink(home / "dotfiles", home / ".config/linked");
         (void)::lchown((home / ".config/entry.desktop").c_str(), testsupport::kNobody, testsupport::kNobody);
       },
       {".config/entry.desktop", ".config/linked", ".config/linked/app"},
       {".config/linked/app/settings.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto home = dir.path() / "home";
    fs::create_directories(home / ".config");
    fs::create_directories(home / ".local/share/app");
    // Before make runs, so that the whole home starts as the user's and each case adds its own
    // foreign parts.
    testsupport::give_to_nobody(home);
    c.make(home);
    std::vector<fs::path> paths;
    for (const char* p : c.paths) paths.push_back(home / p);
    // The search runs in the child, and its finds come back as one text with a path per line. They
    // are made relative to the home to match the table, and sorted because the order of finds is
    // not part of what is tested.
    auto answer = testsupport::as_nobody([&] {
      std::vector<std::string> found;
      for (const auto& p : platform::owned_by_others(paths, home))
        found.push_back(p.lexically_relative(home));
      std::sort(found.begin(), found.end());
      std::string text;
      for (const auto& f : found) text += f + "\n";
      return text;
    });
    if (!answer) GTEST_SKIP() << "needs root to run part of the test as an ordinary user";
    std::string expected;
    for (const char* e : c.expected) expected += std::string(e) + "\n";
    EXPECT_EQ(*answer, expected);
  }
}

// Which folder a start of root's would write in belongs to another user: the home, the XDG
// settings or data folder, each on its own; one not made yet by the folder it would be made in.
TEST(Folders, FolderOfAnotherUserFindsEachOfTheStartsFolders) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own folders as another user";
  testsupport::TempHome t;
  const auto roots = t.root(), users = t.root() / "users";
  fs::create_directories(users / ".config");
  fs::create_directories(roots / ".config");
  fs::create_directories(roots / ".local/share");
  testsupport::give_to_nobody(users);
  struct Case {
    fs::path home, config, data;
    std::optional<fs::path> expected;
  };
  // At most one of the three folders is foreign in each case, so the order in which they are
  // checked is not pinned. A folder not made yet is judged by its nearest existing parent but
  // reported as itself: users/not-made/share is returned because users is foreign. Below root's
  // own folder, the same situation gives no result.
  const Case cases[] = {
      {roots, roots / ".config", roots / ".local/share", std::nullopt},
      {users, roots / ".config", roots / ".local/share", users},
      {roots, users / ".config", roots / ".local/share", users / ".config"},
      {roots, roots / ".config", users / ".local/share", users / ".local/share"},
      {roots, roots / ".config", users / "not-made/share", users / "not-made/share"},
      {roots / "not-made", roots / "not-made/.config", roots / "not-made/share", std::nullopt},
  };
  for (const auto& c : cases) {
    // The function takes no arguments and works from these three variables, so each case sets all
    // of them and nothing is left over from the one before.
    t.set("HOME", c.home);
    t.set("XDG_CONFIG_HOME", c.config);
    t.set("XDG_DATA_HOME", c.data);
    const auto found = platform::folder_of_another_user();
    EXPECT_EQ(found ? std::optional<fs::path>(found->folder) : std::nullopt, c.expected)
        << c.home << " " << c.data;
    if (found) {
      EXPECT_EQ(found->owner, testsupport::kNobody);
    }
  }
}

}  // namespace
