#include "settings/temporaries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "json/json.h"
#include "platform/folders.h"
#include "runtime/guarded.h"
#include "settings/config.h"
#include "settings/provider_keys.h"

namespace settings {
namespace {

namespace fs = std::filesystem;

// The temporaries in `folder` last written before `stale_before` (any, when none is given); only
// those of the file named `of` when given (a folder that is not ours, where other programs' files
// lie). Younger ones go to `spared`, when given.
std::size_t sweep_folder(const fs::path& folder, std::optional<fs::file_time_type> stale_before,
                         const std::optional<std::string>& of, std::vector<fs::path>* spared) {
  std::size_t removed = 0;
  std::error_code ec;
  // Stepped with an error code: a range-for's step throws on a failed read, and this runs at start.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    auto name = it->path().filename().string();
    if (!json::is_write_temporary(name) || !it->is_regular_file(entry_ec)) continue;
    if (of && !name.starts_with("." + *of + ".")) continue;
    if (stale_before) {
      auto written = it->last_write_time(entry_ec);
      if (entry_ec) continue;
      if (written > *stale_before) {
        if (spared) spared->push_back(it->path());
        continue;
      }
    }
    if (fs::remove(it->path(), entry_ec)) ++removed;
  }
  return removed;
}

// The temporaries a start spared for being too young, until they go: from the timer's thread once
// stale, or all at once at the exit.
runtime::Guarded<std::vector<fs::path>> g_spared;

// Removes each spared temporary once it has gone unwritten for the stale age, sleeping until the
// next is due. Each sleep is at most that age, so a clock set back (or a time stamp in the future)
// is looked at again without holding up the others.
void remove_each_when_stale() {
  using Clock = fs::file_time_type::clock;
  for (;;) {
    Clock::duration next = kStaleTemporaryAge;
    {
      auto spared = g_spared.lock_if_healthy();
      if (!spared) return;
      std::erase_if(**spared, [&](const fs::path& path) {
        std::error_code ec;
        auto written = fs::last_write_time(path, ec);
        if (ec) return true;  // gone already (renamed, or removed with the keys file)
        auto wait = written + kStaleTemporaryAge - Clock::now();
        if (wait <= Clock::duration::zero()) {
          fs::remove(path, ec);
          return true;
        }
        next = std::min(next, wait);
        return false;
      });
      if ((*spared)->empty()) return;
    }
    std::this_thread::sleep_for(next + std::chrono::milliseconds{100});
  }
}

// The regular file `link` leads to (through any chain of links), when it is a link, and whether it
// is this user's.
std::optional<std::pair<fs::path, bool>> link_target(const fs::path& link) {
  std::error_code ec;
  if (!fs::is_symlink(link, ec)) return std::nullopt;
  auto target = fs::canonical(link, ec);
  struct stat st {};
  if (ec || ::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::pair{std::move(target), st.st_uid == ::geteuid()};
}

}  // namespace

std::optional<fs::path> own_link_target(const fs::path& link) {
  auto target = link_target(link);
  if (!target || !target->second) return std::nullopt;
  return std::move(target->first);
}

std::optional<fs::path> others_link_target(const fs::path& link) {
  auto target = link_target(link);
  if (!target || target->second) return std::nullopt;
  return std::move(target->first);
}

std::size_t remove_temporaries_of(const fs::path& file) {
  return sweep_folder(file.parent_path(), std::nullopt, file.filename().string(), nullptr);
}

std::size_t remove_stale_temporaries(fs::file_time_type now, std::vector<fs::path>* spared) {
  const auto stale_before = now - kStaleTemporaryAge;
  std::size_t removed = sweep_folder(config_dir(), stale_before, std::nullopt, spared);
  if (auto data = platform::app_data_dir())
    removed += sweep_folder(*data, stale_before, std::nullopt, spared);
  // A cut key save leaves its keys in the temporary.
  if (auto keys = provider_keys_path()) {
    removed += sweep_folder(keys->parent_path(), stale_before, std::nullopt, spared);
    if (auto target = own_link_target(*keys))
      removed += sweep_folder(target->parent_path(), stale_before, target->filename().string(), spared);
  }
  return removed;
}

void remove_when_stale(std::vector<fs::path> spared) {
  if (spared.empty()) return;
  {
    auto held = g_spared.lock_if_healthy();
    if (!held) return;
    const bool timer_running = !(*held)->empty();
    (*held)->insert((*held)->end(), spared.begin(), spared.end());
    if (timer_running) return;
  }
  std::thread(remove_each_when_stale).detach();
}

std::size_t remove_spared_temporaries() {
  auto spared = g_spared.lock_if_healthy();
  if (!spared) return 0;
  std::size_t removed = 0;
  for (const auto& path : **spared) {
    std::error_code ec;
    if (fs::remove(path, ec)) ++removed;
  }
  (*spared)->clear();
  return removed;
}

}  // namespace settings
