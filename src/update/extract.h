#pragma once
// Unpacks a verified release tarball from memory into a folder of our own. Only regular files and
// folders are written; absolute names, ".." parts, links, devices and anything over the caps are
// refused. Files are created with O_EXCL under the folder's descriptor; the tree is on disk
// (flushed) when this returns.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "runtime/result.h"

namespace update {

struct ExtractLimits {
  std::size_t max_entries = 20000;
  std::uint64_t max_bytes = 1024ull * 1024 * 1024;  // unpacked, all files together
};

// `into` must be an empty folder that only we can reach (a fresh mkdtemp). On failure what was
// written stays inside it for the caller to remove.
runtime::Status extract_tarball(std::string_view bytes, const std::filesystem::path& into,
                                const ExtractLimits& limits = {});

}  // namespace update
