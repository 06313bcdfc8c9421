/*
 * Works out how the command-line tool can be started, as a list of commands in order of
 * preference. The override variable comes first, then the files found in the program folders, then
 * the path stored in the desktop app's settings; the default invocation stands in when all of
 * these give nothing. The folders come from the environment, from fixed places under the home
 * folder and from PATH lines in configuration files, which pass through a small variable expander.
 * No result is kept between calls, so a later call sees changed files and variables. The not-found
 * texts are built here as well, and recognised by their opening words.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/cli.h"
#include "json/json.h"
#include "platform/folders.h"
#include "runtime/log.h"
#include "runtime/utf8.h"
#include "settings/prefs.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOverrideVar = "TALLYFOX_BIN";
constexpr const char* kDesktopPathKey = "desktopCliPath";
constexpr const char* kRefusedOverride =
    "tallyfox-menubar: refusing unsafe TALLYFOX_BIN; falling back to `tallyfox`";
constexpr const char* kEtcEnvironment = "/etc/environment";
// The two leads tie cli_not_found_message to is_cli_not_found_message: a reworded text must still
// begin with one of them or it is no longer recognised.
constexpr std::string_view kNotFoundLead = "TallyFox CLI not found";
constexpr std::string_view kNothingFoundLead = "No TallyFox CLI found";

// A variable set to the empty string counts as unset here, which gives "${VAR:-word}" and
// "${VAR:+word}" their "or empty" rule without a further test.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// stat follows symbolic links, so a link to a regular file counts, while a folder or a dangling
// link does not.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Empty pieces are kept: "a::b" gives "a", "", "b", and "a:" gives "a", "". The callers drop them
// afterwards.
std::vector<std::string> split_colon(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto end = s.find(':', start);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The cast matters: std::isalnum is undefined for a negative char, which a non-ASCII byte can be.
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool is_name(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_name_char); }

// The "}" that closes the "{" at `open`, braces inside counted.
std::size_t closing_brace(std::string_view s, std::size_t open) {
  // Counting begins on the opening brace itself, so in "{A:-${B}}" the depth runs 1, 2, 1, 0 and
  // the last brace is the one returned.
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    if (s[i] == '{') ++depth;
    if (s[i] == '}' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// environment.d's expansion: "$VAR" and "${VAR}" give the value, "${VAR:-word}" the word when VAR
// is unset or empty, "${VAR:+word}" the word when VAR is set and not empty (else nothing); the
// words are expanded in turn. A plain reference to a variable that is not set stays as written,
// so a folder built on it never matches (rather than "$UNSET/bin" becoming "/bin").
std::string expand_vars(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    if (s[i + 1] != '{') {
      // For "$HOME/bin" the name stops at the slash. With no name character after the "$", the
      // name is empty, the lone "$" is written out and the loop goes on with the next character.
      std::size_t end = i + 1;
      while (end < s.size() && is_name_char(s[end])) ++end;
      std::string_view name = s.substr(i + 1, end - i - 1);
      auto value = is_name(name) ? env(std::string(name).c_str()) : std::nullopt;
      out += value ? *value : std::string(s.substr(i, end - i));
      i = end - 1;
      continue;
    }
    std::size_t close = closing_brace(s, i + 1);
    // Without a closing brace the rest of the text is copied unexpanded.
    if (close == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    // For "${A:-b}" `written` is the whole reference, `inner` is "A:-b", the name "A" and the word
    // "-b", its first character selecting the form.
    std::string_view written = s.substr(i, close - i + 1);
    std::string_view inner = s.substr(i + 2, close - i - 2);
    // Moved before the branches below, so that each of them resumes after the closing brace.
    i = close;
    std::size_t colon = inner.find(':');
    std::string_view name = inner.substr(0, colon);
    std::string_view word = colon == std::string_view::npos ? "" : inner.substr(colon + 1);
    bool plain = colon == std::string_view::npos;
    // Other shell forms are copied as written: "${VAR:=x}" fails here, and "${VAR-x}", having no
    // colon, fails as a name.
    bool known_form = plain || (!word.empty() && (word[0] == '-' || word[0] == '+'));
    if (!is_name(name) || !known_form) {
      out.append(written);
      continue;
    }
    auto value = env(std::string(name).c_str());
    // Only the word is expanded again, never a variable's value. With A unset and B=/opt,
    // "${A:-${B}/bin}" gives "/opt/bin". The recursion ends because the word is always shorter
    // than its reference.
    if (plain)
      out += value ? *value : std::string(written);
    else if (word[0] == '-')
      out += value ? *value : expand_vars(word.substr(1));
    else if (value)
      out += expand_vars(word.substr(1));
  }
  return out;
}

std::string read_text(const fs::path& p) { return json::read_file(p).value_or(""); }

std::vector<std::string> stored_path_entries() {
  std::vector<std::string> out;
  if (auto home = platform::home_dir()) {
    fs::path dir = *home / ".config" / "environment.d";
    std::vector<fs::path> files;
    std::error_code ec;
    // The error_code overloads make a missing or unreadable folder end the loop instead of
    // throwing.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".conf") files.push_back(it->path());
    // Directory iteration has no defined order; sorting makes the folder order repeatable.
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
      for (auto& p : path_entries_from_env_file(read_text(f))) out.push_back(std::move(p));
  }
  for (auto& p : path_entries_from_env_file(read_text(kEtcEnvironment))) out.push_back(std::move(p));
  return out;
}

// Newest first, so the nvm folder of the latest Node.js wins.
std::vector<std::string> nvm_folders(const fs::path& home) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::path base = env("NVM_DIR") ? fs::path(*env("NVM_DIR")) : home / ".nvm";
  for (fs::directory_iterator it(base / "versions" / "node", ec), end; !ec && it != end; it.increment(ec))
    out.push_back((it->path() / "bin").string());
  std::sort(out.rbegin(), out.rend());
  return out;
}

std::optional<CliCommand> override_command() {
  auto value = env(kOverrideVar);
  // A value that is not text is no override and, like an unset one, not worth a log line.
  if (!value || !runtime::is_valid_utf8(*value)) return std::nullopt;
  // The whole value is tried as one file first, so a path containing spaces works unquoted.
  // Otherwise it is split: "node /opt/cli.js" becomes the program "node" with one leading
  // argument.
  if (is_safe_word(*value) && is_regular_file(*value)) return CliCommand{*value, {}};
  auto words = runtime::split_unicode_space(*value);
  bool safe =
      !words.empty() && std::all_of(words.begin(), words.end(), [](auto& w) { return is_safe_word(w); });
  if (!safe) {
    runtime::log_line(kRefusedOverride);
    return std::nullopt;
  }
  CliCommand c;
  c.program = words.front();
  c.leading_args.assign(words.begin() + 1, words.end());
  return c;
}

std::optional<CliCommand> desktop_command() {
  auto doc = settings::read_windows_settings();
  auto it = doc.find(kDesktopPathKey);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  std::string path = trim(it->get<std::string>());
  if (path.empty() || !is_safe_word(path) || path[0] != '/' || !is_regular_file(path)) return std::nullopt;
  return CliCommand{path, {}};
}

}  // namespace

bool is_safe_word(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::strchr(" ()-./:\\_", c) != nullptr;
    // strchr also matches the terminating null of its list, so a null byte in the text has to be
    // refused separately.
    if (!ok || c == '\0') return false;
  }
  return true;
}

// The order matters: is_safe_word turns away empty text, on which front() would be undefined.
bool is_safe_arg(std::string_view text) { return is_safe_word(text) && text.front() != '-'; }

std::vector<std::string> path_entries_from_env_file(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.rfind("export ", 0) == 0) t = trim(t.substr(7));
    if (t.rfind("PATH=", 0) != 0) continue;
    std::string value = t.substr(5);
    // The length test keeps a lone quote from being taken as both the opening and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // Expansion comes before splitting, so a value holding several folders is split too and the
    // colon in "${VAR:-x}" does not cut the reference. Variables are read from this process's
    // environment, not from other lines of the text.
    for (auto& piece : split_colon(expand_vars(value))) {
      piece = trim(piece);
      if (!piece.empty()) out.push_back(piece);
    }
  }
  return out;
}

std::vector<std::string> search_folders() {
  std::vector<std::string> folders;
  if (auto path = env("PATH"))
    for (auto& p : split_colon(*path)) folders.push_back(p);
  if (auto prefix = env("NPM_CONFIG_PREFIX")) folders.push_back((fs::path(*prefix) / "bin").string());
  auto home = platform::home_dir();
  if (home) {
    folders.push_back((*home / ".npm-global" / "bin").string());
    folders.push_back((*home / ".local" / "bin").string());
  }
  if (auto pnpm = env("PNPM_HOME")) folders.push_back(*pnpm);
  if (auto data = platform::local_data_dir()) folders.push_back((*data / "pnpm").string());
  if (auto volta = env("VOLTA_HOME")) folders.push_back((fs::path(*volta) / "bin").string());
  if (home) {
    folders.push_back((*home / ".volta" / "bin").string());
    folders.push_back((*home / ".bun" / "bin").string());
  }
  if (auto nvm = env("NVM_BIN")) folders.push_back(*nvm);
  if (home)
    for (auto& f : nvm_folders(*home)) folders.push_back(std::move(f));
  for (auto& p : stored_path_entries()) folders.push_back(std::move(p));

  // Drops empty entries and relative ones, including a "$UNSET/bin" left unexpanded, so no lookup
  // depends on the current folder.
  std::vector<std::string> absolute;
  for (auto& f : folders)
    if (!f.empty() && f[0] == '/') absolute.push_back(std::move(f));
  return absolute;
}

std::vector<std::string> find_on_search_path(const std::vector<std::string>& names) {
  std::vector<std::string> hits;
  for (const auto& folder : search_folders()) {
    for (const auto& name : names) {
      std::string candidate = (fs::path(folder) / name).string();
      if (!is_regular_file(candidate)) continue;
      if (std::find(hits.begin(), hits.end(), candidate) == hits.end()) hits.push_back(candidate);
    }
  }
  return hits;
}

std::vector<CliCommand> cli_candidates() {
  std::vector<CliCommand> all;
  if (auto o = override_command()) all.push_back(*o);
  for (auto& hit : find_on_search_path({kDefaultProgram})) all.push_back(CliCommand{hit, {}});
  if (auto d = desktop_command()) all.push_back(*d);
  // Compared by program alone, the first one standing: an override with leading arguments replaces
  // a plain search hit of the same path.
  std::vector<CliCommand> unique;
  for (auto& c : all)
    if (std::none_of(unique.begin(), unique.end(), [&](auto& u) { return u.program == c.program; }))
      unique.push_back(std::move(c));
  return unique;
}

CliCommand resolve_cli_command() {
  auto list = cli_candidates();
  return list.empty() ? CliCommand{} : list.front();
}

std::string cli_not_found_message(const std::string& program, int error) {
  if (program == kDefaultProgram && error == ENOENT)
    return std::string(kNothingFoundLead) +
           ": nothing on PATH, and no TallyFox desktop app to borrow one from. "
           "Install the desktop app, or run `npm install -g tallyfox`.";
  // A path is not looked up on PATH: say that the file is missing.
  const bool is_path = program.find('/') != std::string::npos;
  // For a missing file, "/opt/x" gives "/opt/x was not found" and "node" gives "node is not on
  // PATH"; other errors carry the system's own text.
  std::string inner = error != ENOENT ? program + ": " + std::strerror(error)
                      : is_path       ? program + " was not found"
                                      : program + " is not on PATH";
  return std::string(kNotFoundLead) + " (" + inner + "). Install it with `npm install -g tallyfox`.";
}

// rfind from position 0 can match only at the start, so a message with anything put before it is
// not recognised.
bool is_cli_not_found_message(std::string_view text) {
  return text.rfind(kNotFoundLead, 0) == 0 || text.rfind(kNothingFoundLead, 0) == 0;
}

}  // namespace cli
