// config.json as the budgets reach it: read leniently, edited under the shared config lock.
#include "settings/config.h"
#include "usage/usage.h"

namespace usage {

ConfigAccess config_file_access() {
  return ConfigAccess{
      [] { return settings::read_config_lenient(); },
      [](const std::function<void(Json&)>& edit) -> runtime::Status {
        auto written = settings::edit_config(edit);
        if (!written) return std::move(written).take_error();
        return {};
      }};
}

}  // namespace usage
