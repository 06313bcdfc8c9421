/*
 * Runs the update extractor on archives built in memory and compares what lands on disk with what
 * was packed. Each test creates a temporary folder with an empty target inside it, then hands the
 * archive bytes and that target to extract_tarball. Keeping the target one level down matters in
 * the refusal table: an entry that climbs out by one step would show up as a sibling of the
 * target.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/tarball.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "update/extract.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TarEntry;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that can't be opened yields an empty string, so a missing file shows up as a mismatch
  // with the expected text.
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every path below `root`, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  // Directory iteration has no fixed order; without the sort the comparison with a literal list
  // could fail at random.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UpdateExtract, WritesFilesAndFoldersWithTheirExecBits) {
  testsupport::TempDir dir("extract");
  auto into = dir.path() / "new";
  fs::create_directory(into);
  // "./" names the target itself and so adds nothing to the tree. The share entry comes without
  // entries for its folders, so the extractor has to make share and share/deep on its own.
  auto tgz = testsupport::make_tarball({{"./", "", AE_IFDIR, 0755},
                                        {"./tallyfox-menubar", "ELF", AE_IFREG, 0755},
                                        {"./lib/", "", AE_IFDIR, 0755},
                                        {"./lib/data.bin", std::string(70000, 'x')},
                                        {"share/deep/file.txt", "deep"}});
  ASSERT_TRUE(update::extract_tarball(tgz, into));
  EXPECT_EQ(tree(into), (std::vector<std::string>{"lib", "lib/data.bin", "share", "share/deep",
                                                  "share/deep/file.txt", "tallyfox-menubar"}));
  EXPECT_EQ(read(into / "lib/data.bin").size(), 70000u);
  EXPECT_EQ(read(into / "share/deep/file.txt"), "deep");
  struct stat st {};
  ASSERT_EQ(::stat((into / "tallyfox-menubar").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST(UpdateExtract, RefusesWhatCouldEscapeOrIsNotAPlainFile) {
  struct Row {
    const char* name;
    std::vector<TarEntry> entries;
    update::ExtractLimits limits;
    const char* bytes_file = nullptr;  // the archive's bytes as they were found, under the source tree
  } rows[] = {
      {"dot-dot", {{"ok.txt", "a"}, {"../escaped.txt", "x"}}, {}},
      {"dot-dot inside", {{"a/../../escaped.txt", "x"}}, {}},
      {"absolute", {{"/tmp/escaped.txt", "x"}}, {}},
      {"symlink", {{"link", "", AE_IFLNK, 0777, "/etc"}, {"link/escaped.txt", "x"}}, {}},
      {"hardlink", {{"ok.txt", "a"}, {"hard", "", AE_IFREG, 0644, "ok.txt", true}}, {}},
      {"device", {{"dev", "", AE_IFCHR}}, {}},
      {"fifo", {{"pipe", "", AE_IFIFO}}, {}},
      {"over the size cap",
       {{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}},
       {.max_bytes = 1000}},
      {"over the entry cap", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, {.max_entries = 2}},
      // Two entries, but their names make six folders (found by fuzzing).
      {"folders of deep names over the entry cap", {{"a/b/c/1", "1"}, {"d/e/f/2", "2"}}, {.max_entries = 6}},
      {"not a tarball", {}, {}},
      // A gzip stream for which libarchive gives no error text (found by fuzzing).
      {"damaged without a reason", {}, {}, "tests/fuzz/corpus/tarball/found-truncated-gzip.tar.gz"},
  };
  // The caps are exceeded by small margins: 600 + 600 = 1200 bytes against 1000, three entries
  // against 2, and six folders plus two files against 6.
  for (const auto& r : rows) {
    testsupport::TempDir dir("extract");
    auto into = dir.path() / "private";
    fs::create_directory(into);
    std::string bytes =
        r.entries.empty() ? std::string("plain text, not gzip") : testsupport::make_tarball(r.entries);
    // A row with a file replaces the plain text chosen above, which its empty entry list would
    // otherwise select.
    if (r.bytes_file) bytes = testsupport::read_text(fs::path(TALLYFOX_SOURCE_DIR) / r.bytes_file);
    auto got = update::extract_tarball(bytes, into, r.limits);
    // This must stop the test on success, because error() below is read on the assumption that
    // there is one.
    ASSERT_FALSE(got.ok()) << r.name;
    EXPECT_TRUE(got.error().starts_with("The update package ")) << r.name << ": " << got.error();
    // Nothing outside the private folder.
    for (auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path(), into) << r.name;
    EXPECT_FALSE(fs::exists("/tmp/escaped.txt")) << r.name;
  }
}

TEST(UpdateExtract, AnEntryNamedTwiceIsRefused) {
  testsupport::TempDir dir("extract");
  auto into = dir.path() / "p";
  fs::create_directory(into);
  auto tgz = testsupport::make_tarball({{"a.txt", "one"}, {"a.txt", "two"}});
  EXPECT_FALSE(update::extract_tarball(tgz, into).ok());
  // The first copy stays on disk after the refusal, so a caller can't take a failed extraction to
  // mean an empty target.
  EXPECT_EQ(read(into / "a.txt"), "one");
}

}  // namespace
