#pragma once
// The two lock-file protocols that the settings documents share with the command-line tool.
//
// ConfigLock (config.json): the lock is the presence of ".config.lock"; one 31 s old is stale.
// PrefsLock (windows-settings.json, windows-dock.json): the lock file records {"pid":P,"at":T}; it
// is stale when older than 30 s or when it names a process that no longer exists; a takeover
// goes through a ".takeover" file so that two takers do not collide.
//
// Both take stale locks over and release their own without ever deleting a lock that another
// writer has just taken: a lock file is only removed after it has been moved aside and checked to
// be the very file (same inode, same modification time) that was judged.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "runtime/result.h"

namespace settings {

// Held while one writer changes a document; releasing closes and deletes its own lock file.
class FileLock {
 public:
  FileLock(int fd, std::filesystem::path path);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

using ConfigLock = FileLock;
using PrefsLock = FileLock;

// Waits about 2 s (50 tries, 40 ms apart) for ".config.lock", taking over one 31 s old.
// `pause` waits between tries (a real sleep unless given).
runtime::Result<ConfigLock> acquire_config_lock(
    const std::filesystem::path& lock_path, const std::function<void(std::chrono::milliseconds)>& pause = {});

// ".{name}.lock" beside the target (".prefs.lock" when the target has no usable name).
std::filesystem::path prefs_lock_path(const std::filesystem::path& target);

// Creates the target's folder, then waits up to 2 s for the target's lock.
runtime::Result<PrefsLock> acquire_prefs_lock(const std::filesystem::path& target);

// The "pid" member of a lock file (its low 32 bits), when it is a non-negative integer.
std::optional<std::uint32_t> read_lock_pid(const std::filesystem::path& lock_path);

// Older than 30 s, or naming another process that no longer exists.
bool prefs_lock_is_stale(const std::filesystem::path& lock_path);

}  // namespace settings
