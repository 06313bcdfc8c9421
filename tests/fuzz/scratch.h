#pragma once
// A folder of the target's own for readers that write files: in memory (/dev/shm) where it can
// be, so millions of runs do not wear a disk; removed when the target exits.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace fuzz {

// Empty when no folder could be made.
inline std::filesystem::path scratch_folder() {
  static std::filesystem::path made;
  char shm[] = "/dev/shm/tallyfox-fuzz-XXXXXX";
  std::string fallback = (std::filesystem::temp_directory_path() / "tallyfox-fuzz-XXXXXX").string();
  const char* path = ::mkdtemp(shm);
  if (!path) path = ::mkdtemp(fallback.data());
  if (!path) return {};
  made = path;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  });
  return made;
}

}  // namespace fuzz
