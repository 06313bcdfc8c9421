#pragma once
// Files that exist only while a write is under way: a document's temporary before its rename, a
// lock file while its writer holds it. An exit that cannot wait for the writers any longer takes
// them away (abandon_files_in_flight), so a cut write leaves the old document whole and nothing
// else behind; from then on no new one is made.
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <optional>

namespace runtime {

// A created file's identity: the exit removes a path only while it still names this very file,
// so a lock another program has taken since under the same name stays.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Creates `path` with `create` (which answers an fd or -1 with errno set) and records it, both
// under one lock so the exit either sees the file or it is never made. Answers -1 with errno
// ECANCELED once the files were abandoned.
template <class Create>
int create_in_flight(const std::filesystem::path& path, Create&& create);

// Forgets a file its writer renamed or removed itself.
void forget_in_flight(const std::filesystem::path& path);

// Removes every recorded file that is still the one created, and refuses new ones from now on.
// Answers how many went.
std::size_t abandon_files_in_flight();

namespace detail {
// Held around the creation; false (nothing created) once the files were abandoned.
bool lock_in_flight();
void unlock_in_flight();
void record_in_flight(const std::filesystem::path& path, int fd);
}  // namespace detail

template <class Create>
int create_in_flight(const std::filesystem::path& path, Create&& create) {
  if (!detail::lock_in_flight()) {
    errno = ECANCELED;
    return -1;
  }
  int fd = create();
  int saved = errno;
  if (fd >= 0) detail::record_in_flight(path, fd);
  detail::unlock_in_flight();
  errno = saved;
  return fd;
}

}  // namespace runtime
