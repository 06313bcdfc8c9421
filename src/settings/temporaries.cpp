#include "settings/temporaries.h"

#include <system_error>

#include "json/json.h"
#include "settings/config.h"

namespace settings {

std::size_t remove_stale_temporaries(std::filesystem::file_time_type now) {
  std::size_t removed = 0;
  std::error_code ec;
  // Stepped with an error code: a range-for's step throws on a failed read, and this runs at start.
  for (std::filesystem::directory_iterator it(config_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!json::is_write_temporary(it->path().filename().string()) || !it->is_regular_file(entry_ec)) continue;
    auto written = it->last_write_time(entry_ec);
    if (entry_ec || written > now - kStaleTemporaryAge) continue;
    if (std::filesystem::remove(it->path(), entry_ec)) ++removed;
  }
  return removed;
}

}  // namespace settings
