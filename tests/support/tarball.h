#pragma once
// Small .tar.gz files built in memory for tests, entries of any kind (links and devices too).
#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "update/route.h"

namespace testsupport {

struct TarEntry {
  std::string name;
  std::string data;  // files only
  unsigned type = AE_IFREG;
  unsigned mode = 0644;
  std::string link;  // symlink target, or hardlink source when `hard`
  bool hard = false;
};

inline std::string make_tarball(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* ctx, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, e.mode);
    if (e.type == AE_IFREG && !e.hard) archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.link.c_str());
    if (e.hard) archive_entry_set_hardlink(en, e.link.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(en, 0x0103);
    if (archive_write_header(a, en) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (e.type == AE_IFREG && !e.hard && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A release package: `entries` and the marker listing every one of them.
inline std::string make_package(std::vector<TarEntry> entries) {
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(e.name);
  entries.push_back({std::string(update::kTarballMarker), update::install_list_text(paths)});
  return make_tarball(entries);
}

}  // namespace testsupport
