/*
 * Unpacks an in-memory gzip tarball below one already opened folder, entry by entry, and flushes
 * the result before reporting success. Each header is checked for kind, name and limits before its
 * data is touched. Its parent folders are then walked by descriptor, and a regular file's blocks
 * are streamed to disk against a byte budget shared by the whole archive. The written paths are
 * collected on the way, because the final flush reopens them by name. The first error ends the run
 * and leaves the partial tree in place.
 */
#include "update/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace update {
namespace {

// Lets unique_ptr free the reader on the many early returns of extract_tarball.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Owns one descriptor. A failed open may be stored as it is: callers test for a negative fd, and
// the destructor skips it. Copying is deleted because a second close could hit a number the
// process has since reused.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// libarchive leaves the text unset for some failures (a truncated gzip stream among them).
std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unreadable data";
}

runtime::Error refuse(const std::string& name, const char* why) {
  return runtime::fail("The update package holds " + std::string(why) + ": " + name);
}

// The parts of a relative entry name, "./" and empty parts dropped; empty on a refused name.
bool split_name(const std::string& name, std::vector<std::string>& parts) {
  if (name.empty() || name[0] == '/') return false;
  std::size_t i = 0;
  // The bound includes name.size() so that a trailing slash gives one last empty part, which is
  // dropped. "a//b/./c" becomes a, b, c, while "a/../b" is refused even though it would stay
  // inside.
  while (i <= name.size()) {
    auto j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    std::string part = name.substr(i, j - i);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  return true;
}

// Opens (creating when asked) each folder of `parts` below `root`, never following a link.
int open_parent(int root, const std::vector<std::string>& parts, std::size_t count, bool create) {
  // Works on a duplicate because the loop closes each folder as it steps down. The caller's root
  // stays open, and the caller owns the returned descriptor even when count is 0.
  int cur = ::dup(root);
  for (std::size_t k = 0; k < count && cur >= 0; ++k) {
    // EEXIST is normal here, since entries share parents. If the existing name is not a folder,
    // the openat below fails.
    if (create && ::mkdirat(cur, parts[k].c_str(), 0755) != 0 && errno != EEXIST) {
      ::close(cur);
      return -1;
    }
    // Goes one part at a time because O_NOFOLLOW guards only the last component of a path; opening
    // "a/b" in one call would still follow a link at "a".
    int next = ::openat(cur, parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(cur);
    cur = next;
  }
  return cur;
}

runtime::Status write_file(archive* a, int dir, const std::string& leaf, mode_t mode, std::uint64_t& budget,
                           const std::string& name) {
  // O_EXCL turns a second entry of the same name into an error instead of overwriting the first.
  Fd out(::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.fd < 0) return runtime::fail("Cannot write " + name + ": " + std::strerror(errno));
  const void* buf;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int rc = archive_read_data_block(a, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    // Warnings count as damage too: only ARCHIVE_OK lets a block through.
    if (rc != ARCHIVE_OK)
      return runtime::fail(std::string("The update package is damaged: ") + archive_error(a));
    // Counts the bytes really delivered, whatever size the header declared. Comparing before
    // subtracting keeps the unsigned budget from wrapping.
    if (size > budget) return refuse(name, "more data than allowed");
    budget -= size;
    const char* p = static_cast<const char*>(buf);
    std::size_t left = size;
    while (left) {
      // Each block carries its own file offset, so gaps in a sparse entry are left as holes. A
      // short write moves pointer, remainder and offset together, and the loop writes the rest.
      ssize_t n = ::pwrite(out.fd, p, left, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return runtime::fail("Cannot write " + name + ": " + std::strerror(errno));
      }
      p += n;
      left -= static_cast<std::size_t>(n);
      offset += n;
    }
  }
  // Start the writeback now; the wait comes once every file is written (see sync_tree).
  ::sync_file_range(out.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return {};
}

bool sync_entry(int root, const std::vector<std::string>& parts, bool folder) {
  // Needs at least one part, or size() - 1 would wrap; extract_tarball skips entries without parts
  // before recording them.
  Fd parent(open_parent(root, parts, parts.size() - 1, false));
  if (parent.fd < 0) return false;
  Fd fd(::openat(parent.fd, parts.back().c_str(),
                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0)));
  return fd.fd >= 0 && ::fsync(fd.fd) == 0;
}

// Files, then folders deepest first, then the root. Syncing each file right after writing it
// committed the journal once per entry (ten times slower); waiting at the end lets one commit
// cover them all, and unlike a sync of the whole filesystem it waits for nothing of others'.
runtime::Status sync_tree(int root, const std::vector<std::vector<std::string>>& files,
                          const std::set<std::vector<std::string>>& folders) {
  for (const auto& f : files)
    if (!sync_entry(root, f, false))
      return runtime::fail("Cannot flush the update to disk: " + std::string(std::strerror(errno)));
  std::vector<std::vector<std::string>> deepest_first(folders.begin(), folders.end());
  std::stable_sort(deepest_first.begin(), deepest_first.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& d : deepest_first)
    if (!sync_entry(root, d, true))
      return runtime::fail("Cannot flush the update to disk: " + std::string(std::strerror(errno)));
  // The root goes last: it holds the names of the top-level entries.
  if (::fsync(root) != 0)
    return runtime::fail("Cannot flush the update to disk: " + std::string(std::strerror(errno)));
  return {};
}

}  // namespace

runtime::Status extract_tarball(std::string_view bytes, const std::filesystem::path& into,
                                const ExtractLimits& limits) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // The reader works on the caller's buffer, so `bytes` must stay valid until extraction ends.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return runtime::fail("The update package is not a tarball: " + archive_error(a.get()));
  Fd root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return runtime::fail("Cannot open " + into.string() + ": " + std::strerror(errno));

  std::uint64_t budget = limits.max_bytes;
  std::size_t entries = 0;
  std::vector<std::vector<std::string>> files;
  std::set<std::vector<std::string>> folders;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK)
      return runtime::fail(std::string("The update package is damaged: ") + archive_error(a.get()));
    if (++entries > limits.max_entries) return runtime::fail("The update package holds too many entries.");
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    // Tested before the type, because a hard link's entry can look like a regular file.
    if (archive_entry_hardlink(e) || archive_entry_symlink(e)) return refuse(name, "a link");
    auto type = archive_entry_filetype(e);
    if (type != AE_IFREG && type != AE_IFDIR) return refuse(name, "a special file");
    std::vector<std::string> parts;
    if (!split_name(name, parts)) return refuse(name, "a name outside its folder");
    if (parts.empty()) continue;  // "./" itself
    // Refuses early on the declared size, before anything is created for this entry; write_file
    // still counts the real data.
    if (type == AE_IFREG && archive_entry_size(e) > 0 &&
        static_cast<std::uint64_t>(archive_entry_size(e)) > budget)
      return refuse(name, "more data than allowed");

    bool is_dir = type == AE_IFDIR;
    // For "a/b/c.txt" this records a and a/b, which may have no entry of their own but still need
    // counting and flushing. The set absorbs repeats.
    for (std::size_t n = 1; n < parts.size(); ++n) folders.emplace(parts.begin(), parts.begin() + n);
    if (is_dir) folders.insert(parts);
    // The cap is on what lands on disk: one deep name makes a folder for each of its parts.
    if (folders.size() + files.size() + (is_dir ? 0 : 1) > limits.max_entries)
      return runtime::fail("The update package holds too many entries.");
    Fd parent(open_parent(root.fd, parts, parts.size() - 1, true));
    if (parent.fd < 0)
      return runtime::fail("Cannot create the folder of " + name + ": " + std::strerror(errno));
    // Drops setuid, setgid, sticky and write access for group and others: 04775 becomes 0755.
    // Owner access is added back below, so a 0444 file is created as 0644, before the umask.
    mode_t mode = archive_entry_perm(e) & 0755;
    if (is_dir) {
      // The owner bits keep the folder usable for entries inside it. One already made as a parent
      // keeps its earlier mode.
      if (::mkdirat(parent.fd, parts.back().c_str(), mode | 0700) != 0 && errno != EEXIST)
        return runtime::fail("Cannot create " + name + ": " + std::strerror(errno));
      continue;
    }
    auto written = write_file(a.get(), parent.fd, parts.back(), mode | 0600, budget, name);
    if (!written) return written;
    files.push_back(std::move(parts));
  }
  return sync_tree(root.fd, files, folders);
}

}  // namespace update
