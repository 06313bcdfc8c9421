#include "platform/autostart.h"

#include <fstream>
#include <string>

#include "platform/folders.h"

namespace platform {

std::optional<std::filesystem::path> autostart_entry_path() {
  auto config = roaming_data_dir();
  if (!config) return std::nullopt;
  return *config / "autostart" / "tallyfox-menubar.desktop";
}

bool autostart_enabled() {
  auto path = autostart_entry_path();
  if (!path) return false;
  std::ifstream in(*path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line))
    if (line == "Hidden=true") return false;
  return true;
}

}  // namespace platform
