/*
 * Tells whether the usage data on disk may have changed since the last remember call.
 * usage_data_paths lists the places to look at, from environment variables, settings and defaults,
 * and fingerprint_paths maps those it can read to their modification times.
 * FingerprintSlot::remember stores such a map and arms inotify marks on its paths; unchanged
 * compares a new map with the stored one and also requires that no event has arrived. A slot keeps
 * this state behind a mutex, and until remember has run the answer is "changed".
 */
#include "usage/data_paths.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>

#include "platform/folders.h"
#include "settings/config.h"

namespace usage {
namespace {

namespace fs = std::filesystem;

// IN_MODIFY and IN_CLOSE_WRITE on a folder report writes to files directly inside it, which do not
// change the folder's own time. The two SELF events report the watched path itself being deleted
// or moved.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// Well under the default per-user inotify limit, leaving room for other programs.
constexpr std::size_t kMaxWatches = 2048;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to an empty string counts as unset, so the defaults apply.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string join(std::string base, std::initializer_list<const char*> parts) {
  for (const char* p : parts) {
    // Adds a slash only where one is missing: "/a/" with "b" gives "/a/b". An empty base gets no
    // slash, so the result stays relative.
    if (!base.empty() && base.back() != '/') base.push_back('/');
    base += p;
  }
  return base;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string trim(std::string s) {
  while (!s.empty() && is_white(s.front())) s.erase(s.begin());
  while (!s.empty() && is_white(s.back())) s.pop_back();
  return s;
}

std::vector<std::string> split_trimmed(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // "a; ;b" with ';' gives "a" and "b": blank pieces are dropped. After the last piece start is
  // size + 1, which ends the loop.
  while (start <= s.size()) {
    auto end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    std::string piece = trim(s.substr(start, end - start));
    if (!piece.empty()) out.push_back(piece);
    start = end + 1;
  }
  return out;
}

std::vector<std::string> claude_roots() {
  // The first source that yields something wins: the list variable, the single variable, the
  // settings, then .claude in the home folder. A list of nothing but separators counts as unset;
  // the single variable is taken whole, without splitting or trimming.
  if (auto list = env("CLAUDE_CONFIG_DIRS")) {
    auto roots = split_trimmed(*list, ';');
    if (!roots.empty()) return roots;
  }
  if (auto one = env("CLAUDE_CONFIG_DIR")) return {*one};
  if (auto dirs = settings::read_claude_config_dirs(); !dirs.empty()) return dirs;
  return {join(home_base(), {".claude"})};
}

// Milliseconds since 1970 of a path's last write, links followed; none for errors and pre-1970.
std::optional<std::uint64_t> mtime_ms(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  auto secs = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of letting the multiplication overflow. A write 1.5 s after the start of
  // 1970 gives 1 * 1000 + 500 = 1500.
  if (secs > kMax / 1000) return kMax;
  return secs * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// Immediate sub-folders as the listing reports them: real folders only, no links to folders.
std::vector<std::string> subfolders(const std::string& path) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(path, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (it->symlink_status(e2).type() != fs::file_type::directory || e2) continue;
    std::string name = it->path().filename().string();
    out.push_back(join(path, {name.c_str()}));
  }
  return out;
}

}  // namespace

std::string home_base() {
  auto h = platform::home_dir();
  return h ? h->string() : std::string(".");
}
std::string config_base() { return env("XDG_CONFIG_HOME").value_or(join(home_base(), {".config"})); }
std::string roaming_base() { return config_base(); }
std::string data_base() { return env("XDG_DATA_HOME").value_or(join(home_base(), {".local", "share"})); }
std::string local_base() { return data_base(); }

std::vector<WatchedPath> usage_data_paths() {
  std::vector<WatchedPath> rows;
  // sub asks for the times of the direct sub-folders as well, one level down. Rows are added
  // whether or not the path exists.
  auto add = [&](std::string p, bool sub) { rows.push_back({std::move(p), sub}); };
  const std::string home = home_base(), config = config_base(), local = local_base(),
                    roaming = roaming_base(), data = data_base();
  auto over = [](const char* var, std::string fallback) { return env(var).value_or(std::move(fallback)); };

  for (const auto& root : claude_roots()) add(join(root, {"projects"}), true);
  add(over("TALLYFOX_DESKTOP_SESSIONS_DIR", join(roaming, {"Claude", "local-agent-mode-sessions"})), true);
  // A variable may stand for a tool's root, with the rest joined on as here, or for the whole
  // path, as with QWEN_DATA_DIR below; a new row must pick the matching form.
  const std::string codex = over("CODEX_HOME", join(home, {".codex"}));
  add(join(codex, {"sessions"}), true);
  add(join(codex, {"archived_sessions"}), true);
  add(join(home, {".copilot"}), false);
  add(join(home, {".copilot", "session-state"}), false);
  for (const char* editor : {"Code", "Code - Insiders", "VSCodium"}) {
    add(join(roaming, {editor, "User", "workspaceStorage"}), true);
    add(join(roaming, {editor, "User", "globalStorage", "github.copilot-chat", "agent-traces.db"}), false);
  }
  add(join(local, {"github-copilot"}), false);
  add(join(config, {"github-copilot"}), false);
  add(join(roaming, {"Cursor", "User", "globalStorage", "state.vscdb"}), false);
  add(join(roaming, {"Cursor", "User", "workspaceStorage"}), true);
  add(join(local, {"crush", "projects.json"}), false);
  add(join(local, {"zed", "threads", "threads.db"}), false);
  add(join(roaming, {"Open Design"}), false);
  add(join(roaming, {"IBM Bob", "User", "globalStorage", "ibm.bob-code"}), false);
  add(join(roaming, {"Kiro", "User", "globalStorage", "kiro.kiroagent"}), false);
  add(join(home, {".cursor", "projects"}), true);
  add(join(home, {".cursor", "ai-tracking", "ai-code-tracking.db"}), false);
  add(join(home, {".gemini", "tmp"}), false);
  for (const char* ag : {"antigravity", "antigravity-cli", "antigravity-ide"}) {
    add(join(home, {".gemini", ag, "conversations"}), false);
    add(join(home, {".gemini", ag, "implicit"}), false);
  }
  add(join(home, {".cline", "data"}), false);
  add(join(home, {".kiro"}), false);
  add(join(home, {".mux"}), false);
  add(join(home, {".lingtai"}), false);
  add(join(home, {".lingtai-tui"}), false);
  add(join(home, {".deepseek", "sessions"}), false);
  add(join(home, {".pi", "agent", "sessions"}), false);
  add(join(home, {".omp", "agent", "sessions"}), false);
  add(join(home, {".forge", ".forge.db"}), false);
  add(join(home, {".zcode", "cli", "db", "db.sqlite"}), false);
  for (const char* claw : {".openclaw", ".clawdbot", ".moltbot", ".moldbot"})
    add(join(home, {claw, "agents"}), false);
  add(join(over("TALLYFOX_OPENCLAUDE_DIR", join(home, {".openclaude"})), {"projects"}), true);
  add(join(over("TALLYFOX_COMMANDCODE_DIR", join(home, {".commandcode"})), {"projects"}), true);
  add(over("CODEWHALE_HOME", join(home, {".codewhale"})), false);
  add(join(over("DSH_HOME", join(home, {".dsh"})), {"sessions"}), true);
  add(over("CODEBUFF_DATA_DIR", join(config, {"manicode"})), false);
  add(join(over("FACTORY_DIR", join(home, {".factory"})), {"sessions"}), false);
  add(over("HERMES_HOME", join(home, {".hermes"})), false);
  add(join(over("KIMI_SHARE_DIR", join(home, {".kimi"})), {"sessions"}), false);
  add(join(over("VIBE_HOME", join(home, {".vibe"})), {"logs", "session"}), false);
  add(join(over("GROK_HOME", join(home, {".grok"})), {"sessions"}), false);
  add(over("QWEN_DATA_DIR", join(home, {".qwen", "projects"})), false);
  add(over("OPENCODE_DATA_DIR", join(data, {"opencode"})), false);
  add(over("GOOSE_PATH_ROOT", join(data, {"goose"})), false);
  add(over("CRUSH_GLOBAL_DATA", join(data, {"crush"})), false);
  std::vector<std::string> amp;
  if (auto list = env("AMP_DATA_DIR")) amp = split_trimmed(*list, ',');
  if (amp.empty()) amp.push_back(join(data, {"amp"}));
  for (auto& a : amp) add(a, true);
  add(over("ZS_DATA_DIR", join(data, {"zerostack"})), false);
  add(join(data, {"kilo"}), false);
  if (auto warp = env("WARP_DB_PATH")) add(*warp, false);
  // With the settings file in the list, a change to it also counts as changed data.
  add(settings::config_path().string(), false);
  return rows;
}

DataFingerprint fingerprint_paths(const std::vector<WatchedPath>& rows) {
  DataFingerprint fp;
  for (const auto& row : rows) {
    if (fp.count(row.path)) continue;
    auto t = mtime_ms(row.path);
    // A path that cannot be read is left out, so its later appearance, like a disappearance, makes
    // two maps differ.
    if (!t) continue;
    fp[row.path] = *t;
    if (!row.subdirs) continue;
    for (const auto& sub : subfolders(row.path))
      if (auto st = mtime_ms(sub)) fp[sub] = *st;
  }
  return fp;
}

struct FingerprintSlot::State {
  std::mutex mutex;
  // Set when remember throws and never cleared: from then on unchanged answers false.
  bool broken = false;
  std::optional<std::pair<Clock::time_point, DataFingerprint>> stored;
  int inotify_fd = -1;
  bool dirty = false;  // an event arrived since the last remember

  // Drains pending events; any event at all marks the data changed.
  void drain() {
    if (inotify_fd < 0) return;
    alignas(inotify_event) char buf[8192];
    while (true) {
      ssize_t n = ::read(inotify_fd, buf, sizeof buf);
      if (n > 0) {
        dirty = true;
        continue;
      }
      // The descriptor is non-blocking, so an empty queue ends the loop with EAGAIN instead of
      // hanging here with the mutex held.
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }

  // Re-arms the marks: a fresh descriptor so old marks and queued events go with the old one.
  void rearm(const DataFingerprint& fp) {
    if (inotify_fd >= 0) ::close(inotify_fd);
    inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    dirty = false;
    // Without inotify the comparison of times still works on its own; the same goes for a path
    // past the cap or one whose mark fails.
    if (inotify_fd < 0) return;
    std::size_t count = 0;
    for (const auto& [path, _] : fp) {
      if (count++ >= kMaxWatches) break;
      ::inotify_add_watch(inotify_fd, path.c_str(), kWatchMask);
    }
  }
};

FingerprintSlot::FingerprintSlot() : state_(new State) {}
FingerprintSlot::~FingerprintSlot() {
  if (state_->inotify_fd >= 0) ::close(state_->inotify_fd);
  delete state_;
}

void FingerprintSlot::remember(const std::vector<WatchedPath>& rows, Clock::time_point now) {
  // Taken before the lock, so slow file access does not hold up other threads. It also precedes
  // the marks: a change in between brings no event but shows up later if it moves a recorded time.
  DataFingerprint fp = fingerprint_paths(rows);
  std::lock_guard g(state_->mutex);
  if (state_->broken) return;
  try {
    state_->rearm(fp);
    state_->stored.emplace(now, std::move(fp));
  } catch (...) {
    // A half-done update could pair new marks with an old map, so the slot gives up rather than
    // risk a false "unchanged".
    state_->broken = true;
  }
}

bool FingerprintSlot::unchanged(const std::vector<WatchedPath>& rows, Clock::time_point now) {
  DataFingerprint fp = fingerprint_paths(rows);
  std::lock_guard g(state_->mutex);
  if (state_->broken || !state_->stored) return false;
  // Another thread may have stored a time later than this call's now; that counts as age zero
  // rather than a negative age.
  auto age = now > state_->stored->first ? now - state_->stored->first : Clock::duration::zero();
  if (std::chrono::duration_cast<std::chrono::seconds>(age) >= kFingerprintMaxAge) return false;
  // Draining comes first because dirty learns of queued events only here; it then stays set until
  // the next remember.
  state_->drain();
  if (state_->dirty) return false;
  return fp == state_->stored->second;
}

namespace {
FingerprintSlot& process_slot() {
  // Created on first use and never destroyed, so a thread still running at exit can go on using
  // it.
  static FingerprintSlot* slot = new FingerprintSlot;
  return *slot;
}
}  // namespace

void remember_data_fingerprint() {
  process_slot().remember(usage_data_paths(), FingerprintSlot::Clock::now());
}
bool usage_data_unchanged() {
  return process_slot().unchanged(usage_data_paths(), FingerprintSlot::Clock::now());
}

}  // namespace usage
