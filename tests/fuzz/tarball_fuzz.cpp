// The release tarball extractor: any bytes are unpacked or refused, and nothing lands outside the
// folder it was given, whatever names, links or special files the archive holds. The folder sits
// two levels deep in a folder of the run's own, so "..", absolute names and links can be seen.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "fuzz/same_json.h"
#include "fuzz/scratch.h"
#include "update/extract.h"

namespace fs = std::filesystem;

namespace {

fs::path g_root;

std::size_t entries(const fs::path& folder) {
  std::error_code ec;
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder, ec), fs::directory_iterator()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = fuzz::scratch_folder();
  if (g_root.empty()) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path outside = g_root / "outside";
  const fs::path into = outside / "into";
  std::error_code ec;
  fs::remove_all(outside, ec);
  fs::create_directories(into);
  ::chmod(into.c_str(), 0700);

  update::ExtractLimits limits{.max_entries = 64, .max_bytes = 1 << 20};
  (void)update::extract_tarball(std::string_view(reinterpret_cast<const char*>(data), size), into, limits);

  fuzz::expect(entries(g_root) == 1 && entries(outside) == 1, "the extractor wrote outside its folder");
  std::uintmax_t bytes = 0;
  std::size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(into, ec); it != fs::recursive_directory_iterator(); ++it) {
    auto status = it->symlink_status();
    fuzz::expect(fs::is_regular_file(status) || fs::is_directory(status),
                 "the extractor made a link or special file");
    if (fs::is_regular_file(status)) {
      bytes += it->file_size();
      fuzz::expect(
          (status.permissions() & (fs::perms::set_uid | fs::perms::set_gid | fs::perms::others_write |
                                   fs::perms::group_write)) == fs::perms::none,
          "an unpacked file others may write or that runs as its owner");
    }
    ++count;
  }
  fuzz::expect(count <= limits.max_entries && bytes <= limits.max_bytes, "the extractor went over its caps");
  return 0;
}
