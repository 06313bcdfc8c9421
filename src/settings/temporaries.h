#pragma once
// The app's folders' leftovers: a crash between writing a document's temporary and renaming it over
// the document leaves the temporary behind, and they would pile up (or, for the keys, keep them on
// disk after they went into the keyring).
#include <chrono>
#include <cstddef>
#include <filesystem>

namespace settings {

// Old enough that no writer of ours can still be using it.
inline constexpr std::chrono::minutes kStaleTemporaryAge{1};

// Removes our own write temporaries (such as .config.json.<tag>.tmp) last written before
// `now - kStaleTemporaryAge` from the settings folder, the keys folder and the app data folder,
// and the keys file's beside the file a link of it leads to; returns how many went. Nothing else is
// touched.
std::size_t remove_stale_temporaries(
    std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

}  // namespace settings
