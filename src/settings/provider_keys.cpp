#include "settings/provider_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "json/json.h"
#include "platform/folders.h"
#include "platform/secret_store.h"
#include "runtime/log.h"
#include "runtime/secrets.h"
#include "runtime/utf8.h"
#include "settings/document.h"
#include "settings/temporaries.h"

namespace settings {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKeysFolder = "tallyfox";
constexpr const char* kKeysFile = "provider-keys.dat";
// Every key in one item, so one unlock of the keyring gives them all.
constexpr platform::SecretItem kVault{"org.dunmarrow.tallyfox-menubar.ProviderKeys", "provider-keys",
                                      "TallyFox provider API keys"};

bool known_provider(const std::string& p) { return p == "zai" || p == "clinepass"; }

// A provider cleared while no Secret Service answered is written into the file as
// "cleared:<id>": "", so that the keyring's older key for it is not merged back in once the
// keyring answers again. The mark is a string member, so earlier versions still read the file as
// a key map: to them it is a provider id that nothing asks for (the tool's variables and the page
// look only at "zai" and "clinepass"), never a key of a real provider.
constexpr std::string_view kClearedMark = "cleared:";

// One stored map: the keys, and the providers marked cleared.
struct KeyMap {
  ProviderKeys keys;
  std::set<std::string> cleared;
};

ProviderKeys parse_keys(std::string_view text) {
  ProviderKeys keys;
  auto v = json::parse_lenient(text);
  if (!v || !v->is_object()) return keys;
  for (const auto& [id, value] : v->items()) {
    if (!value.is_string()) return {};
    keys[id] = value.get<std::string>();
  }
  return keys;
}

KeyMap split_marks(ProviderKeys stored) {
  KeyMap map;
  for (auto& [id, value] : stored) {
    if (id.starts_with(kClearedMark))
      map.cleared.insert(id.substr(kClearedMark.size()));
    else
      map.keys.emplace(id, std::move(value));
  }
  // A key saved over a mark by an earlier version is the later word.
  for (const auto& [id, key] : map.keys) map.cleared.erase(id);
  return map;
}

std::string print_keys(const ProviderKeys& keys, const std::set<std::string>& cleared = {}) {
  Value v = Value::object();
  for (const auto& [id, key] : keys) v[id] = key;
  for (const auto& id : cleared) v[std::string(kClearedMark) + id] = "";
  return json::compact(v);
}

// What a change is, for what a refusal says: a save or a clear.
enum class Change { Save, Clear };

// Said when the user refused to unlock the keyring. Their no stands: the key is not written to
// the file instead, behind their back.
constexpr const char* kStayedLockedText =
    "The keyring stayed locked, so the key was not saved. Unlock the keyring and save the key again.";
constexpr const char* kStayedLockedClearText =
    "The keyring stayed locked, so the key was not cleared. Unlock the keyring and clear the key again.";

// Said by the listing: a keyring that stays locked is unread, not empty.
constexpr const char* kStayedLockedReadText =
    "The keyring stayed locked, so the stored keys could not be read.";

bool stayed_locked(const std::string& error) { return error == platform::kKeyringStayedLocked; }

// Said when the keyring daemon went away (or restarted) and did not answer a fresh connection
// either: the bus's own words name a connection id, which tells the user nothing.
constexpr const char* kGoneReadText =
    "The keyring service stopped answering, so the stored keys could not be read. If it was just restarted, "
    "try again in a moment.";
constexpr const char* kGoneSaveText =
    "The keyring service stopped answering, so the key was not saved. If it was just restarted, try again "
    "in a moment.";
constexpr const char* kGoneClearText =
    "The keyring service stopped answering, so the key was not cleared. If it was just restarted, try "
    "again in a moment.";

bool service_gone(const std::string& error) { return error == platform::kSecretServiceGone; }

// A keyring with no collection to store into (one the session bus started on first use, with none
// unlocked at sign-in) is no answer from the user: the key is kept as with no keyring at all, in
// the private file, and goes into the keyring once it has a collection.
bool no_collection(const std::string& error) { return error == platform::kNoCollectionToStoreIn; }

constexpr const char* kKeptInFileText =
    "The keyring has no collection to store the key in, so it was kept in a file only your user can "
    "read. It moves into the keyring once the keyring has one.";
// The same for a clear: the keyring's older key may wait in the collection a signed-in session
// brings back, so the clear is kept as a mark in that file until the keyring can take it.
constexpr const char* kClearKeptInFileText =
    "The keyring has no collection to clear the key in, so the clear was kept in a file only your user "
    "can read. It reaches the keyring once the keyring has one.";
// A keyring the session bus lists but cannot start (installed, never started for this desktop) is
// no keyring: the change is kept as with none at all, and said.
constexpr const char* kNotStartedText =
    "The keyring did not start, so the key was kept in a file only your user can read. It moves into the "
    "keyring once the keyring answers.";
constexpr const char* kClearNotStartedText =
    "The keyring did not start, so the clear was kept in a file only your user can read. It reaches the "
    "keyring once the keyring answers.";
// The same while its start is still under way: a change waits for it no longer than a quit waits
// for the change, so a key saved just before Quit is never lost to a slow start.
constexpr const char* kStartingText =
    "The keyring is still starting, so the key was kept in a file only your user can read. It moves into "
    "the keyring once the keyring answers.";
constexpr const char* kClearStartingText =
    "The keyring is still starting, so the clear was kept in a file only your user can read. It reaches "
    "the keyring once the keyring answers.";
// Said by the listing of such a keyring: it may hold keys that nobody could read, so "no key"
// would not be true.
constexpr const char* kNotStartedReadText =
    "The keyring did not start, so the keys it may hold could not be read. A key saved now is kept in a "
    "file only your user can read until the keyring answers.";
constexpr const char* kStartingReadText =
    "The keyring is still starting, so the keys it may hold could not be read yet.";

// How long a key call waits for a listed keyring's first start, counted from when it began. Less
// than a quit waits for the changes under way, with room for the change itself.
constexpr auto kStartWaitForCalls = std::chrono::seconds{3};

const char* refused_text(Change change) {
  return change == Change::Clear ? kStayedLockedClearText : kStayedLockedText;
}

// The stored map, or the reason the Secret Service could not give it (a locked keyring whose
// unlock was refused, for example), said for the change asked when there is one.
runtime::Result<ProviderKeys> vault_load(std::optional<Change> change, platform::UnlockPrompt prompt) {
  auto text = platform::lookup_secret(kVault, prompt);
  if (!text && stayed_locked(text.error()))
    return runtime::fail(change ? refused_text(*change) : kStayedLockedReadText);
  if (!text && service_gone(text.error())) return runtime::fail(kGoneReadText);
  if (!text) return runtime::fail("the Secret Service could not read the stored keys: " + text.error());
  if (!*text) return ProviderKeys{};
  // Marks an earlier version carried over from the file mean nothing here: the keyring holds the
  // whole map.
  ProviderKeys keys = split_marks(parse_keys(**text)).keys;
  explicit_bzero((*text)->data(), (*text)->size());
  return keys;
}

// The store's message names the failed step, never the secret.
runtime::Status vault_save(const ProviderKeys& keys, Change change) {
  runtime::Status saved;
  if (keys.empty()) {
    saved = platform::clear_secret(kVault);
  } else {
    std::string text = print_keys(keys);
    saved = platform::store_secret(kVault, text);
    explicit_bzero(text.data(), text.size());
  }
  if (!saved && stayed_locked(saved.error())) return runtime::fail(refused_text(change));
  if (!saved && service_gone(saved.error()))
    return runtime::fail(change == Change::Clear ? kGoneClearText : kGoneSaveText);
  if (!saved && no_collection(saved.error())) return saved;
  if (!saved) return runtime::fail("the Secret Service could not store the key: " + saved.error());
  return {};
}

runtime::Status make_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return runtime::fail("cannot create the folder " + folder.string() + ": " + ec.message());
  if (::chmod(folder.c_str(), 0700) != 0)
    return runtime::fail("cannot make " + folder.string() + " private: " + std::strerror(errno));
  return {};
}

}  // namespace

std::optional<fs::path> provider_keys_path() {
  auto local = platform::local_data_dir();
  if (!local) return std::nullopt;
  return *local / kKeysFolder / kKeysFile;
}

namespace {

// What the keys file holds: its keys and marks, and whether it was there and damaged. A damaged
// file's map is what it still holds whole.
struct KeysFile {
  bool present = false;
  std::optional<std::string> damaged;  // the bytes of a file that holds no key map
  bool cut_short = false;              // they are the start of a key map that breaks off at their end
  KeyMap map;
};

// The keys (and marks) a damaged keys file still holds whole: the string members of its outermost
// object read up to where it goes wrong. Read as a stream, so what comes before a cut or a wrong
// byte counts; a member whose value is not a string is no key. Whether the bytes broke off at
// their end, as a write cut short leaves them, rather than at something no key map holds.
struct WholeKeys {
  ProviderKeys keys;
  bool cut_short = false;
};

// Told of the document as the parser reads it (nlohmann's SAX events).
struct WholeKeysReader {
  using Json = nlohmann::json;
  WholeKeys found;
  std::size_t size = 0;  // of the bytes read
  int depth = 0;
  bool in_object = false;              // the outermost value is an object
  std::optional<std::string> pending;  // its member whose value comes next

  bool value() {
    if (depth == 1) pending.reset();
    return true;
  }
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const std::string&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  bool string(std::string& text) {
    if (depth == 1 && pending) found.keys[*pending] = std::move(text);
    return value();
  }
  bool key(std::string& name) {
    if (depth == 1) pending = std::move(name);
    return true;
  }
  bool start_object(std::size_t) {
    value();
    if (depth == 0) in_object = true;
    return ++depth <= json::kMaxDepth;
  }
  bool start_array(std::size_t) {
    value();
    return ++depth <= json::kMaxDepth;
  }
  bool end_object() {
    --depth;
    return true;
  }
  bool end_array() { return end_object(); }
  // Past the last byte: the document broke off there.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    found.cut_short = in_object && position > size;
    return false;
  }
};

WholeKeys whole_keys(const std::string& bytes) {
  WholeKeysReader reader;
  reader.size = bytes.size();
  nlohmann::json::sax_parse(bytes, &reader);
  return std::move(reader.found);
}

bool holds_keys(std::string_view text) {
  auto v = json::parse_lenient(text);
  if (!v || !v->is_object()) return false;
  for (const auto& [id, value] : v->items())
    if (!value.is_string()) return false;
  return true;
}

// The file an O_PATH descriptor holds, by a name that leads to it and no other.
std::string held_name(int held) { return "/proc/self/fd/" + std::to_string(held); }

// Held by the file itself (never a link it is), so a mode that keeps us from reading or writing it
// does not keep us from holding it.
int hold(const fs::path& file) { return ::open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The bytes of a keys file of ours whose mode keeps even us from reading it (0000, 0200). A change
// replaces it with a 0600 file anyway, so it is made readable for the read and its mode put back,
// rather than every save being refused until the user finds the file. None when it is not ours.
std::optional<std::string> read_own_unreadable(const fs::path& path) {
  const fs::path real = own_link_target(path).value_or(path);
  const int held = hold(real);
  if (held < 0) return std::nullopt;
  std::optional<std::string> bytes;
  struct stat st {};
  const std::string name = held_name(held);
  if (::fstat(held, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && !(st.st_mode & S_IRUSR) &&
      ::chmod(name.c_str(), (st.st_mode & 07777) | S_IRUSR) == 0) {
    bytes = std::move(json::read_file_bytes(name).bytes);
    ::chmod(name.c_str(), st.st_mode & 07777);
    if (bytes)
      runtime::log_line("tallyfox: " + real.string() + " was not readable even by its owner (mode " +
                        octal(st.st_mode) + "), so it was made readable for a change and its mode put back");
  }
  ::close(held);
  return bytes;
}

// A file that cannot be read is an error naming the file and the reason, never its content: for a
// change, which then stops; for the listing, which says the keys it holds are not listed. A missing
// one is not there. A blank one holds no key: it is empty, as a blank document is, not damaged.
runtime::Result<KeysFile> read_keys_file(const fs::path& path, bool for_change) {
  auto read = json::read_file_bytes(path);
  if (!read.bytes && read.error == EACCES && for_change) read.bytes = read_own_unreadable(path);
  KeysFile file;
  if (!read.bytes && read.error == ENOENT) return file;
  if (!read.bytes && for_change)
    return runtime::fail("failed to read " + path.string() + ": " + std::strerror(read.error) +
                         "; it was not changed");
  if (!read.bytes)
    return runtime::fail("The keys file " + path.string() + " could not be read (" +
                         std::strerror(read.error) + "), so the keys it may hold are not listed.");
  file.present = true;
  std::string& bytes = *read.bytes;
  if (runtime::trim_unicode_space(bytes).empty()) return file;
  if (!holds_keys(bytes)) {
    auto whole = whole_keys(bytes);
    file.map = split_marks(std::move(whole.keys));
    file.cut_short = whole.cut_short;
    file.damaged = std::move(bytes);
    return file;
  }
  file.map = split_marks(parse_keys(bytes));
  explicit_bzero(bytes.data(), bytes.size());
  return file;
}

// Said by the listing of a keys file that holds no key map: the keys still whole in it are listed
// and in use, any others are unknown, not absent. A save keeps its bytes aside before it replaces it.
std::string damaged_read_text(const fs::path& path, const KeysFile& file) {
  const std::string what =
      "The keys file " + path.string() + (file.cut_short ? " was cut short" : " is damaged");
  const std::string past = file.cut_short ? "after the cut" : "past the damage";
  const std::string kept = " A key saved now keeps its bytes aside first.";
  if (file.map.keys.empty()) return what + ", so the keys it may hold could not be read." + kept;
  return what + ": the keys whole in it are in use, and any it held " + past + " could not be read." + kept;
}

// The keys as far as they can be read now.
struct StoredKeys {
  KeysFile file;
  bool keyring = false;  // a Secret Service answered and gave its map
  platform::SecretStorePresence presence = platform::SecretStorePresence::None;
  std::optional<std::string> unread;          // why a part could not be read: no change may go ahead then
  std::optional<std::string> file_unread;     // why the keys file's keys could not be read
  std::optional<std::string> keyring_unread;  // why the Secret Service's map could not be read
  bool keyring_locked = false;                // because it stayed locked
  ProviderKeys keys;                          // the file's word over the keyring's map
};

// The file is written only while no Secret Service answers (or it has no collection to store
// into), so for each provider it names (a key or a clear) it is the newer word; every other
// provider keeps the keyring's key. With no Secret Service (or one the bus lists but could not
// start) the keyring's keys are unknown, not absent: a change then touches the file alone. A change stops at
// a file it cannot read, before asking a keyring that may be slow to start.
StoredKeys load_stored_keys(std::optional<Change> change,
                            platform::UnlockPrompt prompt = platform::UnlockPrompt::Ask) {
  StoredKeys stored;
  if (auto path = provider_keys_path()) {
    if (auto file = read_keys_file(*path, change.has_value())) {
      stored.file = std::move(file).value();
      if (stored.file.damaged) stored.file_unread = damaged_read_text(*path, stored.file);
    } else {
      stored.unread = stored.file_unread = file.error();
    }
  }
  if (change && stored.unread) return stored;
  stored.presence = platform::secret_store_presence(kStartWaitForCalls);
  switch (stored.presence) {
    case platform::SecretStorePresence::Running:
      if (auto vault = vault_load(change, prompt)) {
        stored.keyring = true;
        stored.keys = std::move(vault).value();
      } else {
        stored.keyring_unread = vault.error();
        stored.keyring_locked = platform::secret_read_stayed_locked();
        if (!stored.unread) stored.unread = vault.error();
      }
      break;
    // Unknown, not absent: the listing says so, and a change goes to the file.
    case platform::SecretStorePresence::Starting:
      stored.keyring_unread = kStartingReadText;
      break;
    case platform::SecretStorePresence::NotStarted:
      stored.keyring_unread = kNotStartedReadText;
      break;
    case platform::SecretStorePresence::None:
      break;
  }
  for (const auto& id : stored.file.map.cleared) stored.keys.erase(id);
  for (const auto& [id, key] : stored.file.map.keys) stored.keys[id] = key;
  return stored;
}

// Writes the file held at `held` over to hold no key. The app owns its keys file whatever its mode:
// one of ours made read-only (0400, a dotfiles folder's 0444) is made writable for the write, and
// its mode is put back after.
runtime::Status write_over(int held, const struct stat& st) {
  const std::string name = held_name(held);
  int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
  const mode_t mode = st.st_mode & 07777;
  bool widened = false;
  if (fd < 0 && errno == EACCES && st.st_uid == ::geteuid() && !(mode & S_IWUSR)) {
    const int refused = errno;
    if (::chmod(name.c_str(), mode | S_IWUSR) != 0) return runtime::fail(std::strerror(refused));
    widened = true;
    fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
  }
  int err = errno;
  bool emptied = false;
  if (fd >= 0) {
    emptied = ::ftruncate(fd, 0) == 0 && json::write_all(fd, "{}") && ::fsync(fd) == 0;
    err = errno;
  }
  if (widened && ::chmod(name.c_str(), mode) != 0 && emptied)
    runtime::log_line("tallyfox: the mode of a keys file written over could not be put back: " +
                      std::string(std::strerror(errno)));
  if (fd >= 0) ::close(fd);
  if (!emptied) return runtime::fail(std::strerror(err));
  return {};
}

// A keys file with names of its own elsewhere (hard-linked into a dotfiles folder, which often gets
// pushed) is one file under every name: removing or replacing ours would leave the keys under the
// others. The file held at `held` is written over in place when it has more than `ours` names, so
// every name holds none. Said in the log, as nothing else shows it; where it cannot be, what still
// holds the keys is answered too, for the user.
std::optional<std::string> empty_other_names(int held, const std::string& what, nlink_t ours,
                                             const char* because) {
  struct stat st {};
  if (::fstat(held, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink <= ours) return std::nullopt;
  const std::string others = std::to_string(st.st_nlink - ours) + " other name(s)";
  auto emptied = write_over(held, st);
  if (emptied) {
    runtime::log_line("tallyfox: " + std::string(because) + ", so " + what + ", which has " + others +
                      ", was written over to hold none under any of them");
    return std::nullopt;
  }
  std::string left = what + ", which has " + others + ", could not be written over (" + emptied.error() +
                     "), so those names still hold the keys it held.";
  std::string said = std::string(because) + ", but " + left;
  runtime::log_line("tallyfox: " + said);
  said[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(said[0])));
  return said;
}

std::optional<std::string> empty_other_names(const fs::path& file) {
  const int held = hold(file);
  if (held < 0) return std::nullopt;
  auto left = empty_other_names(held, file.string(), 1, "the keys went into the keyring");
  ::close(held);
  return left;
}

// The keys file is replaced by a rename, which moves only our name to the new file: the old one
// (ours, or the one our link leads to) keeps its keys under any other name it has. It is held
// across the rename and written over once our name has left it. `left`, when given, receives what
// still holds keys when that fails.
runtime::Status write_keys_file(const fs::path& path, const std::string& text, std::string* left = nullptr) {
  const fs::path replaced = own_link_target(path).value_or(path);
  const int old = hold(replaced);
  auto written = json::write_private_file_atomic(path, text);
  if (old >= 0) {
    struct stat was {};
    struct stat now {};
    const bool moved_away = ::fstat(old, &was) == 0 && (::stat(replaced.c_str(), &now) != 0 ||
                                                        now.st_ino != was.st_ino || now.st_dev != was.st_dev);
    if (written && moved_away)
      if (auto still = empty_other_names(old, "the old copy of " + replaced.string(), 0,
                                         "the keys file was written anew");
          still && left)
        *left = std::move(*still);
    ::close(old);
  }
  return written;
}

// Said in the log, and to the user with its first letter raised.
std::string say_left(std::string text) {
  runtime::log_line("tallyfox: " + text);
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

void add_said(std::optional<std::string>& said, std::string more) {
  said = said ? *said + " " + more : std::move(more);
}

std::string owner_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "another user";
  if (auto entry = platform::user_entry(st.st_uid); entry && !entry->name.empty())
    return "the user " + entry->name;
  return "the user with uid " + std::to_string(st.st_uid);
}

// The keys file goes, and with it what a cut write of it left behind: its temporaries beside it
// and, when it is a link, beside the file the link leads to (often a dotfiles folder that gets
// pushed), where no start would look once the link is gone. That file held only our keys, so it
// is written over privately to hold none before the link goes; the keyring has them now. A link to
// another user's file goes too (what it leads to would otherwise stay the newer word over the
// keyring's), but that file keeps the keys it holds (`holds_keys`): what still holds them is
// answered, for the user, and logged. Called with the keys' lock held, so none of them is a write
// under way.
std::optional<std::string> remove_keys_file(const fs::path& path, bool holds_keys) {
  std::optional<std::string> left;
  const auto theirs = others_link_target(path);
  if (auto target = own_link_target(path)) {
    left = empty_other_names(*target);
    auto emptied = json::write_private_file_atomic(*target, "{}");
    if (emptied)
      runtime::log_line("tallyfox: the keys went into the keyring, so " + target->string() + ", which " +
                        path.string() + " led to, was written over to hold none");
    else
      add_said(left, say_left("the keys went into the keyring, but " + target->string() + ", which " +
                              path.string() + " led to, could not be written over (" + emptied.error() +
                              "), so it still holds them."));
    remove_temporaries_of(*target);
  } else if (!theirs) {
    left = empty_other_names(path);
  }
  remove_temporaries_of(path);
  std::error_code ec;
  const bool removed = fs::remove(path, ec);
  if (theirs && holds_keys) {
    struct stat st {};
    const std::string names = ::stat(theirs->c_str(), &st) == 0 && st.st_nlink > 1
                                  ? " (and under its " + std::to_string(st.st_nlink - 1) + " other name(s))"
                                  : "";
    add_said(left, say_left("the keys went into the keyring, but " + theirs->string() + ", which " +
                            path.string() + " led to, belongs to " + owner_of(*theirs) +
                            ", so it was not written over and still holds them" + names + "; " +
                            (removed ? "the link was removed" : "the link could not be removed either") +
                            ". Remove that file, or ask its owner to."));
  } else if (!removed && ec && holds_keys) {
    add_said(left, say_left("the keys went into the keyring, but " + path.string() +
                            " could not be removed (" + ec.message() + "), so it still holds them."));
  }
  return left;
}

// Once the keyring answers again, the merged map goes into it and the file goes: one copy, sealed.
// A damaged file waits for a change, which keeps its bytes aside and says so; a keyring that
// refuses the write leaves the file for the next try. What still holds the keys after the move is
// answered.
std::optional<std::string> move_file_into_keyring(const StoredKeys& stored) {
  if (!stored.keyring || stored.unread || !stored.file.present || stored.file.damaged) return std::nullopt;
  const auto& map = stored.file.map;
  if (!map.keys.empty() || !map.cleared.empty())
    if (!vault_save(stored.keys, Change::Save)) return std::nullopt;
  return remove_keys_file(*provider_keys_path(), !map.keys.empty());
}

// What a move in a read that answers nobody (a quota run's) left to say, until a listing says it.
std::optional<std::string> g_move_left;

// Loads may move the file into the keyring, so they and changes take turns (a quota run's load
// must not put back a map that a change just replaced).
std::mutex g_keys_lock;

}  // namespace

ProviderKeys load_provider_keys() {
  std::lock_guard lock(g_keys_lock);
  // Nobody asked for this read: a dismissed unlock is not asked again.
  auto stored = load_stored_keys(std::nullopt, platform::UnlockPrompt::UnlessDismissed);
  if (auto left = move_file_into_keyring(stored)) add_said(g_move_left, std::move(*left));
  return std::move(stored.keys);
}

runtime::Status store_provider_key(const std::string& provider, const std::string& key,
                                   std::string* kept_aside, std::string* kept_in_file,
                                   std::string* left_elsewhere) {
  if (!known_provider(provider))
    return runtime::fail("the tallyfox CLI does not read a pasted key for `" + provider + "`");
  std::lock_guard lock(g_keys_lock);
  // A Secret Service that cannot be read now (still locked) must not make the other provider's
  // key look absent and be overwritten.
  // So must a keys file that cannot be read now; a damaged one is kept aside (as private as the
  // keys) before the new map replaces it.
  std::string trimmed = trim_space(key);
  runtime::remember_secret(trimmed);
  const bool clearing = trimmed.empty();
  const Change change = clearing ? Change::Clear : Change::Save;
  auto stored = load_stored_keys(change);
  if (stored.unread) return runtime::fail(*stored.unread);
  if (stored.file.damaged) {
    auto kept =
        keep_damaged_copy(*provider_keys_path(), *stored.file.damaged, 0600,
                          stored.file.map.keys.empty() ? "an empty document" : "the keys whole in it");
    explicit_bzero(stored.file.damaged->data(), stored.file.damaged->size());
    if (!kept) return std::move(kept).take_error();
    if (kept_aside) *kept_aside = std::move(kept).value();
  }
  ProviderKeys keys = std::move(stored.keys);
  std::set<std::string> cleared = std::move(stored.file.map.cleared);
  if (clearing) {
    keys.erase(provider);
    cleared.insert(provider);
  } else {
    keys[provider] = std::move(trimmed);
    cleared.erase(provider);
  }

  auto path = provider_keys_path();
  if (!path) return runtime::fail("no local app data directory");
  if (auto made = make_private_folder(path->parent_path()); !made) return made;

  // The load's answer decides: a keyring that came up since then was not merged in.
  if (kept_in_file && stored.presence == platform::SecretStorePresence::NotStarted)
    *kept_in_file = clearing ? kClearNotStartedText : kNotStartedText;
  if (kept_in_file && stored.presence == platform::SecretStorePresence::Starting)
    *kept_in_file = clearing ? kClearStartingText : kStartingText;
  if (stored.keyring) {
    auto saved = vault_save(keys, change);
    if (saved) {
      // No copy outside the Secret Service.
      // What an earlier move left to say goes with the first reply that can carry it.
      std::optional<std::string> left;
      if (left_elsewhere) left = std::exchange(g_move_left, std::nullopt);
      const bool held_keys = !stored.file.map.keys.empty() || stored.file.damaged;
      if (auto more = remove_keys_file(*path, held_keys)) add_said(left, std::move(*more));
      if (left && left_elsewhere) *left_elsewhere = std::move(*left);
      return {};
    }
    if (!no_collection(saved.error())) return saved;
    if (kept_in_file) *kept_in_file = clearing ? kClearKeptInFileText : kKeptInFileText;
  }
  std::string text = print_keys(keys, cleared);
  // Private even where a link leads into a folder of shared dotfiles.
  auto written = write_keys_file(*path, text, left_elsewhere);
  explicit_bzero(text.data(), text.size());
  // Refused through a link to another user's file: which file still holds the keys is said too.
  if (auto theirs = others_link_target(*path); !written && theirs && !stored.file.map.keys.empty()) {
    const std::string said = written.error() + "; " + theirs->string() + ", which it leads to, belongs to " +
                             owner_of(*theirs) + " and still holds the keys it held";
    runtime::log_line("tallyfox: a key change was refused: " + said);
    return runtime::fail(said);
  }
  return written;
}

ProviderKeyListing list_provider_keys() {
  std::lock_guard lock(g_keys_lock);
  auto stored = load_stored_keys(std::nullopt);
  ProviderKeyListing listing;
  listing.keys_left = std::exchange(g_move_left, std::nullopt);
  if (auto left = move_file_into_keyring(stored)) add_said(listing.keys_left, std::move(*left));
  for (const auto& [id, key] : stored.keys) listing.ids.push_back(id);
  listing.keys_file_unread = std::move(stored.file_unread);
  listing.keyring_unread = std::move(stored.keyring_unread);
  listing.keyring_locked = stored.keyring_locked;
  listing.keyring_starting = stored.presence == platform::SecretStorePresence::Starting;
  return listing;
}

std::vector<std::string> provider_key_ids() { return list_provider_keys().ids; }

void remember_key_variables() {
  for (const char* name : kKeyVariables)
    if (const char* value = std::getenv(name)) runtime::remember_secret(value);
}

std::vector<std::pair<std::string, std::string>> provider_key_env(const ProviderKeys& keys) {
  // What goes to the CLI may come back in its error texts: from now on those values are masked.
  remember_key_variables();
  for (const auto& [id, key] : keys) runtime::remember_secret(key);
  std::vector<std::pair<std::string, std::string>> env;
  if (auto it = keys.find("zai"); it != keys.end()) env.emplace_back("ZAI_API_KEY", it->second);
  if (auto it = keys.find("clinepass"); it != keys.end()) {
    env.emplace_back("CLINEPASS_API_KEY", it->second);
    env.emplace_back("CLINE_API_KEY", it->second);
  }
  return env;
}

std::vector<std::pair<std::string, std::string>> provider_key_env() {
  return provider_key_env(load_provider_keys());
}

}  // namespace settings
