/*
 * Keeps a process-wide list of files being written, each with its device and inode, so that an
 * exit can delete the leftovers. One mutex covers the list and the abandoned flag, and that flag
 * is never reset.
 */
#include "runtime/in_flight.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace runtime {
namespace {

struct Entry {
  std::filesystem::path path;
  FileId id;
};

// Leaked: writers on threads nobody waits for may still use it while the process ends.
struct Files {
  std::mutex mutex;
  std::vector<Entry> entries;
  bool abandoned = false;
};

Files& files() {
  static Files* f = new Files;
  return *f;
}

}  // namespace

namespace detail {

// On true the mutex stays held and the caller must release it with unlock_in_flight; on false it
// is already released.
bool lock_in_flight() {
  files().mutex.lock();
  if (!files().abandoned) return true;
  files().mutex.unlock();
  return false;
}

void unlock_in_flight() { files().mutex.unlock(); }

void record_in_flight(const std::filesystem::path& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  files().entries.push_back({path, {st.st_dev, st.st_ino}});
}

}  // namespace detail

void forget_in_flight(const std::filesystem::path& path) {
  Files& f = files();
  std::lock_guard lock(f.mutex);
  std::erase_if(f.entries, [&](const Entry& e) { return e.path == path; });
}

std::size_t abandon_files_in_flight() {
  Files& f = files();
  std::lock_guard lock(f.mutex);
  f.abandoned = true;
  std::size_t removed = 0;
  for (const auto& e : f.entries) {
    struct stat st {};
    // lstat does not follow a symbolic link put at the path, so the link's own identity is
    // compared and it stays.
    if (::lstat(e.path.c_str(), &st) != 0 || st.st_dev != e.id.dev || st.st_ino != e.id.ino) continue;
    if (::unlink(e.path.c_str()) == 0) ++removed;
  }
  f.entries.clear();
  return removed;
}

}  // namespace runtime
