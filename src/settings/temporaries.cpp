#include "settings/temporaries.h"

#include <system_error>

#include "json/json.h"
#include "settings/config.h"

namespace settings {

std::size_t remove_stale_temporaries(std::filesystem::file_time_type now) {
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(config_dir(), ec)) {
    std::error_code entry_ec;
    if (!json::is_write_temporary(entry.path().filename().string()) || !entry.is_regular_file(entry_ec))
      continue;
    auto written = entry.last_write_time(entry_ec);
    if (entry_ec || written > now - kStaleTemporaryAge) continue;
    if (std::filesystem::remove(entry.path(), entry_ec)) ++removed;
  }
  return removed;
}

}  // namespace settings
