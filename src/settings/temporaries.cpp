#include "settings/temporaries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <system_error>

#include "json/json.h"
#include "platform/folders.h"
#include "settings/config.h"
#include "settings/provider_keys.h"

namespace settings {
namespace {

namespace fs = std::filesystem;

// The stale temporaries in `folder`; only those of the file named `of` when given (a folder that is
// not ours, where other programs' files lie).
std::size_t sweep_folder(const fs::path& folder, fs::file_time_type stale_before,
                         const std::optional<std::string>& of = std::nullopt) {
  std::size_t removed = 0;
  std::error_code ec;
  // Stepped with an error code: a range-for's step throws on a failed read, and this runs at start.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    auto name = it->path().filename().string();
    if (!json::is_write_temporary(name) || !it->is_regular_file(entry_ec)) continue;
    if (of && !name.starts_with("." + *of + ".")) continue;
    auto written = it->last_write_time(entry_ec);
    if (entry_ec || written > stale_before) continue;
    if (fs::remove(it->path(), entry_ec)) ++removed;
  }
  return removed;
}

// Where a keys file that is a link to a file of this user has its writes' temporaries.
std::optional<fs::path> keys_link_target(const fs::path& keys) {
  std::error_code ec;
  if (!fs::is_symlink(keys, ec)) return std::nullopt;
  auto target = fs::canonical(keys, ec);
  struct stat st {};
  if (ec || ::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return std::nullopt;
  return target;
}

}  // namespace

std::size_t remove_stale_temporaries(fs::file_time_type now) {
  const auto stale_before = now - kStaleTemporaryAge;
  std::size_t removed = sweep_folder(config_dir(), stale_before);
  if (auto data = platform::app_data_dir()) removed += sweep_folder(*data, stale_before);
  // A cut key save leaves its keys in the temporary.
  if (auto keys = provider_keys_path()) {
    removed += sweep_folder(keys->parent_path(), stale_before);
    if (auto target = keys_link_target(*keys))
      removed += sweep_folder(target->parent_path(), stale_before, target->filename().string());
  }
  return removed;
}

}  // namespace settings
