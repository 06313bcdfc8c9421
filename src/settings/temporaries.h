#pragma once
// The app's folders' leftovers: a crash between writing a document's temporary and renaming it over
// the document leaves the temporary behind, and they would pile up (or, for the keys, keep them on
// disk after they went into the keyring).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

namespace settings {

// Old enough that no writer of ours can still be using it.
inline constexpr std::chrono::minutes kStaleTemporaryAge{1};

// Removes our own write temporaries (such as .config.json.<tag>.tmp) last written before
// `now - kStaleTemporaryAge` from the settings folder, the keys folder and the app data folder,
// and the keys file's beside the file a link of it leads to; returns how many went. Nothing else is
// touched. Those left for being younger are added to `spared`, when given.
std::size_t remove_stale_temporaries(
    std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now(),
    std::vector<std::filesystem::path>* spared = nullptr);

// Removes each of `spared` once it has gone kStaleTemporaryAge unwritten, from a thread that sleeps
// until then; returns at once. Names a sweep found are never ours to write again (every write
// takes a new one), so what is still there then was abandoned.
void remove_when_stale(std::vector<std::filesystem::path> spared);

// Removes at once every temporary handed to remove_when_stale that is still there: for the exit,
// once no write of ours is under way, so a run quit within the stale age leaves none (a cut key
// save's holds the keys). Returns how many went.
std::size_t remove_spared_temporaries();

// The file `link` leads to, when it is a symbolic link to a regular file of this user.
std::optional<std::filesystem::path> own_link_target(const std::filesystem::path& link);

// The file `link` leads to, when it is a symbolic link to a regular file of another user's: never
// written through the link, so what it holds stays there for whoever may read it.
std::optional<std::filesystem::path> others_link_target(const std::filesystem::path& link);

// Removes every write temporary of `file` beside it, of any age: for a file that its one writer is
// giving up while it holds it, so no write of it can be under way. Returns how many went.
std::size_t remove_temporaries_of(const std::filesystem::path& file);

}  // namespace settings
