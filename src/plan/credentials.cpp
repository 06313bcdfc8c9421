// The Claude Code sign-in: the local file and, where a WSL seam exists, the files inside WSL
// distributions; the one whose token expires last wins. Read only, never logged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>

#include "cli/cli.h"
#include "plan/plan.h"
#include "platform/folders.h"
#include "platform/text_case.h"
#include "runtime/utf8.h"

namespace plan {
namespace {

// Limit on the credentials file in bytes, inclusive: a file of 65536 bytes is still read, one of
// 65537 is refused.
constexpr std::size_t kMaxCredentialsBytes = 65536;
constexpr const char* kCredentialsRelative = ".claude/.credentials.json";
constexpr const char* kWslEnv = "TALLYFOX_WSL";

// Unicode White_Space, as UTF-8 sequences.
constexpr std::string_view kUnicodeSpaces[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// Gives the byte length of the one white-space sequence at the front, or 0 for none, so the result
// serves both as loop condition and as the number of bytes to cut.
std::size_t space_at_start(std::string_view s) {
  for (auto sp : kUnicodeSpaces)
    if (s.starts_with(sp)) return sp.size();
  return 0;
}
// Matches whole sequences, so a last byte that merely belongs to another character stays: "à" is
// C3 A0, and A0 alone is not in the table.
std::size_t space_at_end(std::string_view s) {
  for (auto sp : kUnicodeSpaces)
    if (s.ends_with(sp)) return sp.size();
  return 0;
}

std::string trim_unicode(std::string_view s) {
  while (std::size_t n = space_at_start(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_end(s)) s.remove_suffix(n);
  return std::string(s);
}

// Trying each byte offset is enough for valid UTF-8, because a table entry starts with an ASCII or
// lead byte and so cannot match in the middle of a character.
bool has_unicode_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (space_at_start(s.substr(i))) return true;
  return false;
}

// A member that must be a string or null; an error for any other type.
runtime::Result<std::optional<std::string>> optional_string(const json::Value& object, const char* key,
                                                            const char* record) {
  // The result has three outcomes: an error for a wrong type, an empty optional for a missing or
  // null member, and the string itself, which may be empty.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return runtime::fail(std::string("invalid type for ") + key + ", expected a string in " + record);
  return std::optional<std::string>(it->get<std::string>());
}

// Does not check the code point, so the caller must replace lone surrogates first. Example: U+00E9
// takes the two-byte branch and gives C3 (0xC0 | 3) and A9 (0x80 | 0x29).
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The result of one scan, handed from the scan thread to a caller that may have stopped waiting.
struct ScanChannel {
  std::mutex mutex;
  std::condition_variable ready;
  // Guarded by the mutex. Unset means the scan has not answered yet; an empty vector means it
  // ended without finding a sign-in.
  std::optional<std::vector<ClaudeCredentials>> result;
};

ScanSlot& process_scan_slot() {
  static ScanSlot* slot = new ScanSlot;  // never destroyed: a detached scan thread may outlive exit
  return *slot;
}

// Runs the scan on a detached thread and waits for it no longer than seam.wait. WSL switched off,
// a slot already taken, a thread that cannot start and a wait that runs out all give an empty
// list, so the caller goes on with the local file.
std::vector<ClaudeCredentials> wsl_candidates(const CredentialSources& sources) {
  if (!sources.wsl || sources.setting == WslSetting::off) return {};
  const WslSeam& seam = *sources.wsl;
  // The thread captures this pointer too: it keeps a slot supplied by the seam alive after the
  // caller has returned, while the plain reference alone could dangle.
  std::shared_ptr<ScanSlot> owned = seam.slot;
  ScanSlot& slot = owned ? *owned : process_scan_slot();
  const std::uint64_t id = slot.claim(seam.scan_limit);
  if (id == 0) return {};
  auto channel = std::make_shared<ScanChannel>();
  const bool include_stopped = sources.setting == WslSetting::all;
  try {
    // Seam and channel are captured by value because the caller may give up and return, ending the
    // life of its sources, while the scan still runs.
    std::thread([seam, include_stopped, channel, id, &slot, owned] {
      std::vector<ClaudeCredentials> found;
      try {
        // An exception leaving a thread function would end the process. Caught here, it leaves the
        // list empty and the slot is still released below.
        found = scan_wsl_credentials(seam, include_stopped);
      } catch (...) {
      }
      // Free the slot before the answer goes out: a caller that reads again as soon as it has
      // its answer must find the slot free, not get a read without WSL.
      slot.release(id);
      {
        std::lock_guard g(channel->mutex);
        channel->result = std::move(found);
      }
      channel->ready.notify_all();
    }).detach();
  } catch (...) {
    slot.release(id);  // no thread: go on without WSL candidates
    return {};
  }
  std::unique_lock lock(channel->mutex);
  // The predicate covers spurious wakeups and a result stored before the wait began. After a
  // timeout the scan runs on, still holding its slot, and its late result is dropped with the
  // channel.
  if (!channel->ready.wait_for(lock, seam.wait, [&] { return channel->result.has_value(); })) return {};
  return std::move(*channel->result);
}

}  // namespace

// Keeps "malformed" (an error) apart from "not signed in" (an empty optional);
// read_claude_credentials relies on that difference when it has no token to return.
CredentialsRead parse_credentials(std::string_view bytes) {
  auto parsed = json::parse_strict(bytes);
  if (!parsed) return runtime::fail(kCredentialsMalformed);
  const auto& root = *parsed;
  if (!root.is_object()) return runtime::fail(kCredentialsMalformed);
  auto block = root.find("claudeAiOauth");
  if (block == root.end() || block->is_null()) return std::optional<ClaudeCredentials>();
  if (!block->is_object()) return runtime::fail(kCredentialsMalformed);
  auto token = optional_string(*block, "accessToken", "struct OAuthBlock");
  auto tier = optional_string(*block, "rateLimitTier", "struct OAuthBlock");
  auto sub = optional_string(*block, "subscriptionType", "struct OAuthBlock");
  // One member of the wrong type rejects the whole block, even if the token itself is usable.
  if (!token || !tier || !sub) return runtime::fail(kCredentialsMalformed);
  std::string trimmed = trim_unicode(token->value_or(""));
  // A missing, null, empty or all-white-space token counts as not signed in.
  if (trimmed.empty()) return std::optional<ClaudeCredentials>();
  ClaudeCredentials c;
  c.access_token = std::move(trimmed);
  c.rate_limit_tier = std::move(*tier);
  c.subscription_type = std::move(*sub);
  // Unlike the string members, an expiry of another type is ignored instead of failing the read;
  // such a sign-in only ranks lowest in freshest_credentials.
  if (auto e = block->find("expiresAt"); e != block->end() && e->is_number()) c.expires_at = e->get<double>();
  return std::optional<ClaudeCredentials>(std::move(c));
}

CredentialsRead read_credentials_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO planted in place of the file must not hang the read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // No file, or a parent that is not a folder, means nobody signed in there, which is not an
    // error.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<ClaudeCredentials>();
    // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symlink; links among
    // the parent folders are still followed.
    if (errno == ELOOP) return runtime::fail(kCredentialsSymlink);
    return runtime::fail(kCredentialsUnreadable);
  }
  // Closes the descriptor on each of the return paths below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Checks the opened descriptor, not the path, so the file judged is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return runtime::fail(kCredentialsUnreadable);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxCredentialsBytes)
    return runtime::fail(kCredentialsTooLarge);
  // One byte more than allowed tells a file that grew since fstat.
  std::string bytes(kMaxCredentialsBytes + 1, '\0');
  std::size_t got = 0;
  // A single read may deliver fewer bytes than asked, so the loop runs until end of file or a full
  // buffer.
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return runtime::fail(kCredentialsUnreadable);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxCredentialsBytes) return runtime::fail(kCredentialsTooLarge);
  bytes.resize(got);
  return parse_credentials(bytes);
}

// A missing expiry counts as the lowest double. The comparison is strict, so a tie keeps the
// earlier entry: with first at 100 and more holding none, 300 and 300, the first 300 is returned.
ClaudeCredentials freshest_credentials(ClaudeCredentials first, const std::vector<ClaudeCredentials>& more) {
  constexpr double kLowest = std::numeric_limits<double>::lowest();
  for (const auto& c : more)
    if (c.expires_at.value_or(kLowest) > first.expires_at.value_or(kLowest)) first = c;
  return first;
}

WslSetting wsl_setting(const char* value) {
  // Unset and unrecognised values both mean running; only "off" and "all", after trimming and
  // lowercasing, change that.
  if (!value) return WslSetting::running;
  std::string v = platform::utf8_lower(trim_unicode(value));
  if (v == "off") return WslSetting::off;
  if (v == "all") return WslSetting::all;
  return WslSetting::running;
}

std::string decode_wsl_listing(std::string_view bytes) {
  // ASCII text in UTF-16 has a zero in each unit, so a listing without any NUL byte is taken as
  // UTF-8 and one with a NUL as little-endian UTF-16.
  if (bytes.find('\0') == std::string_view::npos) return cli::to_valid_utf8(bytes);
  std::string out;
  const std::size_t units = bytes.size() / 2;  // an odd last byte is dropped
  for (std::size_t i = 0; i < units; ++i) {
    auto unit = [&](std::size_t k) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * k])) |
             (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * k + 1])) << 8);
    };
    std::uint32_t u = unit(i);
    // Joins a high and a low surrogate: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    // The extra increment then skips the low half.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form and becomes the replacement
      // character.
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::vector<std::string> parse_wsl_distros(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string cleaned;
    for (std::size_t i = 0; i < line.size();) {
      // NULs and byte order marks are dropped wherever they stand in the line; left in, they would
      // become part of the name and of the share path.
      if (line[i] == '\0') {
        ++i;
      } else if (line.substr(i).starts_with("\xEF\xBB\xBF")) {
        i += 3;
      } else {
        cleaned += line[i++];
      }
    }
    cleaned = trim_unicode(cleaned);
    if (is_valid_distro_name(cleaned)) names.push_back(std::move(cleaned));
  }
  return names;
}

// An accepted name becomes one path component under a share root, so separators are refused, and
// the trailing-dot rule also rules out "." and "..".
bool is_valid_distro_name(std::string_view name) {
  if (name.empty() || name.back() == '.' || has_unicode_space(name)) return false;
  if (name.find_first_of("\\/:*?\"<>|") != std::string_view::npos) return false;
  // Compared as prefixes, so "docker-desktop-data" is skipped as well.
  for (std::string_view skipped : {"docker-desktop", "podman-machine", "rancher-desktop"})
    if (name.starts_with(skipped)) return false;
  return true;
}

std::vector<std::filesystem::path> list_home_dirs(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // symlink_status does not follow links, so a link to a folder is not listed as a home.
    auto status = it->symlink_status(sec);
    if (!sec && std::filesystem::is_directory(status)) out.push_back(it->path());
  }
  return out;
}

std::vector<ClaudeCredentials> scan_wsl_credentials(const WslSeam& seam, bool include_stopped) {
  std::vector<ClaudeCredentials> found;
  if (!seam.list_distros) return found;
  auto listing = seam.list_distros(include_stopped);
  if (!listing) return found;
  for (const auto& name : parse_wsl_distros(decode_wsl_listing(*listing))) {
    for (const auto& share : seam.share_roots) {
      const auto root = share / name;
      auto homes = list_home_dirs(root / "home");
      std::error_code ec;
      // The root user's home lies outside /home and has to be added separately.
      if (std::filesystem::is_directory(root / "root", ec)) homes.push_back(root / "root");
      if (homes.empty()) continue;
      for (const auto& home : homes)
        if (auto read = read_credentials_file(home / kCredentialsRelative); read && *read)
          found.push_back(std::move(**read));
      // The first share root that shows homes settles this distribution, even if no sign-in was
      // found in them; going on could read the same homes again through another root.
      break;
    }
  }
  return found;
}

CredentialSources default_credential_sources() {
  CredentialSources s;
  s.home = platform::home_dir();
  s.setting = wsl_setting(std::getenv(kWslEnv));
  return s;
}

std::uint64_t ScanSlot::claim(std::chrono::milliseconds limit) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard g(mutex_);
  // A claim older than the limit is taken over, so a hung scan cannot block later ones for good.
  // With a limit of 60 s, a second claim gets 0 at 59 s and a new id at 60 s.
  if (id_ != 0 && now - started_ < limit) return 0;
  id_ = next_id_++;
  started_ = now;
  return id_;
}

void ScanSlot::release(std::uint64_t id) {
  std::lock_guard g(mutex_);
  // A scan that was overtaken holds an old id, so its late release leaves the newer claim in
  // place.
  if (id_ == id) id_ = 0;
}

bool ScanSlot::busy() const {
  std::lock_guard g(mutex_);
  // A scan past its limit still counts as busy until it releases the slot.
  return id_ != 0;
}

bool wsl_scan_in_progress() { return process_scan_slot().busy(); }

CredentialsRead read_claude_credentials(const CredentialSources& sources) {
  CredentialsRead local = std::optional<ClaudeCredentials>();
  if (sources.home) local = read_credentials_file(*sources.home / kCredentialsRelative);
  auto wsl = wsl_candidates(sources);
  std::vector<ClaudeCredentials> rest;
  std::optional<ClaudeCredentials> first;
  // A local sign-in is placed first and therefore wins a tie in expiry against the WSL ones.
  if (local && *local) first = **local;
  for (auto& c : wsl) {
    if (!first)
      first = std::move(c);
    else
      rest.push_back(std::move(c));
  }
  // A sign-in found in WSL hides an error from the local file; without one, the local error or
  // empty result is returned unchanged.
  if (first) return std::optional<ClaudeCredentials>(freshest_credentials(std::move(*first), rest));
  return local;
}

}  // namespace plan
