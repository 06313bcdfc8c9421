#pragma once
// Shows a file or folder to the user in the desktop's file manager.
#include <filesystem>

#include "runtime/result.h"

namespace platform {

// org.freedesktop.FileManager1.ShowItems on the session bus; when no file manager answers there,
// the containing folder opened with the desktop's default handler. The error text is generic.
runtime::Status reveal_in_file_manager(const std::filesystem::path& path);

}  // namespace platform
