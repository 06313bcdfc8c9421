/*
 * Fetches a newer signed release and installs it by exchanging the install folder with a freshly
 * unpacked sibling. download_app_update reads the feed, downloads and verifies the package, and
 * leaves the bytes in a process-wide slot guarded by a mutex. install_downloaded_update empties
 * that slot, records the two versions, runs install_tree and asks for a restart. At the next start
 * reconcile_pending_update compares the running version with the record to report how it went.
 */
#include "update/app_update.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "cli/cli.h"
#include "json/json.h"
#include "scrub/scrub.h"
#include "update/fetch.h"
#include "update/route.h"
#include "update/status.h"
#include "update/verify.h"

namespace update {
namespace {

// Held only while the slot is looked at or moved, not during network or disk work.
std::mutex g_slot_lock;
std::optional<PendingDownload> g_slot;

}  // namespace

std::string_view feed_platform() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

runtime::Result<FeedRelease> parse_feed(std::string_view body, std::string_view platform) {
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return runtime::fail("The update feed is not valid JSON.");
  const auto& f = *parsed;
  auto version = f.find("version");
  auto platforms = f.find("platforms");
  if (version == f.end() || !version->is_string() || platforms == f.end() || !platforms->is_object())
    return runtime::fail("The update feed is not in the expected format.");
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end())
    return runtime::fail("The update feed has no release for " + std::string(platform) + ".");
  auto url = entry->find("url");
  auto sig = entry->find("signature");
  // The type test can follow the lookups because find on a JSON value that is not an object gives
  // end().
  if (!entry->is_object() || url == entry->end() || !url->is_string() || sig == entry->end() ||
      !sig->is_string())
    return runtime::fail("The update feed is not in the expected format.");
  std::string v = version->get<std::string>();
  // Drops a single leading v, so "v1.5.0" and "1.5.0" are treated alike from here on.
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  return FeedRelease{v, url->get<std::string>(), sig->get<std::string>()};
}

// The answer can be out of date as soon as the lock is released; an install has to rely on what
// take_download returns.
bool download_held() {
  std::lock_guard l(g_slot_lock);
  return g_slot.has_value();
}

std::optional<PendingDownload> take_download() {
  std::lock_guard l(g_slot_lock);
  // Reading and emptying happen under one lock, so of two installs started together only one gets
  // the package.
  return std::exchange(g_slot, std::nullopt);
}

void hold_download(PendingDownload download) {
  std::lock_guard l(g_slot_lock);
  g_slot = std::move(download);
}

// The steps sit in a lambda so that each failure, wherever it arises, passes through the same
// tracking and scrubbing at the end.
runtime::Status download_app_update(const DownloadSetup& setup) {
  std::string target;
  std::string outcome = "download_fail";
  auto run = [&]() -> runtime::Status {
    // Parsed first, so an unusable key fails before anything is downloaded.
    auto key = parse_public_key(setup.pubkey);
    if (!key) return std::move(key).take_error();
    FetchRequest feed_req{setup.feed_url,    {{"Accept", "application/json"}},
                          kFeedCap,          std::chrono::seconds{30},
                          setup.stall_limit, setup.ca_file};
    auto feed = fetch(feed_req);
    if (!feed) return std::move(feed).take_error();
    if (feed->status < 200 || feed->status > 299)
      return runtime::fail("The update feed returned HTTP " + std::to_string(feed->status) + ".");
    if (feed->over_cap) return runtime::fail("The update feed was larger than expected.");
    auto release = parse_feed(feed->body, feed_platform());
    if (!release) return std::move(release).take_error();
    if (!is_newer(release->version, setup.running)) return runtime::fail(std::string(kNoNewerRelease));
    // From here on a failure is tracked. Feed errors and the "no newer release" answer leave
    // target empty and are only returned to the caller.
    target = release->version;

    FetchRequest pkg_req{release->url,      {},           setup.package_cap, setup.timeout,
                         setup.stall_limit, setup.ca_file};
    auto pkg = fetch(pkg_req);
    if (!pkg) return std::move(pkg).take_error();
    if (pkg->status < 200 || pkg->status > 299)
      return runtime::fail("The update package download returned HTTP " + std::to_string(pkg->status) + ".");
    if (pkg->over_cap) return runtime::fail("The update package was larger than expected.");
    auto verified = verify_package(*key, pkg->body, release->signature, release->version, setup.running);
    if (!verified) {
      outcome = "verify_fail";
      return verified;
    }
    // The slot is filled only after verification has passed, and an earlier package in it is
    // replaced.
    hold_download(PendingDownload{setup.running, release->version, std::move(pkg->body)});
    return {};
  };
  auto done = run();
  if (done) return done;
  if (!target.empty() && setup.track) setup.track(setup.running, target, outcome);
  return runtime::fail(scrub::scrub_secrets(done.error()));
}

namespace {

// Closes its descriptor at the end of the scope; a negative value means there is none. It must not
// be copied, or both copies would close the same descriptor.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

runtime::Error errno_fail(const std::string& what) {
  return runtime::fail(what + ": " + std::strerror(errno));
}

}  // namespace

// Until the exchange a failure leaves the install folder as it was and removes the unpacked one.
// After the exchange the result is success, even if the old tree could not be removed.
runtime::Status install_tree(const std::filesystem::path& install_dir, std::string_view bytes,
                             std::string_view executable_name, const ExtractLimits& limits,
                             const std::function<void()>& unpacked) {
  auto dir = install_dir.lexically_normal();
  // "/opt/app/" has an empty last component; without this step its parent would be the install
  // folder itself and the new tree would be unpacked inside it.
  if (dir.filename().empty()) dir = dir.parent_path();
  auto parent = dir.parent_path();
  // The mode is kept for the new folder, because mkdtemp creates it as 0700 and other accounts
  // could not enter it.
  struct stat old {};
  if (::stat(dir.c_str(), &old) != 0) return errno_fail("Cannot read the install folder");
  // The swap takes the whole folder: refuse before any work when it holds anything of the user's.
  if (auto only = folder_holds_only_package(dir); !only)
    return runtime::fail(std::string(kNotInstalled) + only.error());

  // The new folder is made beside the old one because a rename cannot cross filesystems. mkdtemp
  // writes the generated name into this string.
  std::string pattern = (parent / ("." + dir.filename().string() + ".update-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return errno_fail("Cannot create a folder beside the install");
  std::filesystem::path fresh(pattern);
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(fresh, ec);
  };

  auto extracted = extract_tarball(bytes, fresh, limits);
  if (!extracted) {
    cleanup();
    return extracted;
  }
  struct stat exe {};
  // lstat does not follow links, so a symbolic link with the right name is refused, as is a file
  // its owner may not execute.
  if (::lstat((fresh / std::string(executable_name)).c_str(), &exe) != 0 || !S_ISREG(exe.st_mode) ||
      !(exe.st_mode & S_IXUSR)) {
    cleanup();
    return runtime::fail("The update package does not carry " + std::string(executable_name) + ".");
  }
  // The new tree's marker is what the next update checks the folder against.
  if (!folder_holds_only_package(fresh)) {
    cleanup();
    return runtime::fail("The update package does not list what it installs.");
  }
  ::chmod(fresh.c_str(), old.st_mode & 07777);

  // One descriptor serves both ends of the exchange and the flushes of the parent folder before
  // and after it.
  Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd.fd < 0) {
    cleanup();
    return errno_fail("Cannot open the folder of the install");
  }
  ::fsync(parent_fd.fd);
  if (unpacked) unpacked();
  // Again as late as possible: the user may have put something there while the package unpacked.
  if (auto only = folder_holds_only_package(dir); !only) {
    cleanup();
    return runtime::fail(std::string(kNotInstalled) + only.error());
  }
  // One atomic step: the install path names the new tree at once, the old one takes its place.
  if (::renameat2(parent_fd.fd, fresh.filename().c_str(), parent_fd.fd, dir.filename().c_str(),
                  RENAME_EXCHANGE) != 0) {
    // Built before cleanup, whose file operations may change errno.
    auto err = errno_fail("Cannot swap the new version in");
    cleanup();
    return err;
  }
  ::fsync(parent_fd.fd);
  // `fresh` now names the old tree. Should anything have slipped in during the instant before the
  // swap, the old tree stays beside the install rather than take it along.
  if (folder_holds_only_package(fresh)) cleanup();
  return {};
}

// The slot is emptied before anything else, so after a failed install the package has to be
// downloaded again.
runtime::Status install_downloaded_update(const InstallSetup& setup) {
  auto held = take_download();
  if (!held) return runtime::fail(std::string(kNothingHeld));
  PendingUpdate pending{held->from, held->to};
  // Recorded before the folder changes, so that a process which dies midway leaves the next start
  // something to settle.
  if (setup.record) setup.record(pending);
  auto fail_install = [&](const std::string& text) -> runtime::Status {
    // This failure is reported here, so the record is withdrawn; otherwise the next start would
    // report it a second time.
    if (setup.record) setup.record(std::nullopt);
    if (setup.track) setup.track(pending.from, pending.to, "install_fail");
    return runtime::fail(scrub::scrub_secrets(text));
  };
  auto installed = install_tree(setup.executable.parent_path(), held->bytes,
                                setup.executable.filename().string(), setup.limits, setup.unpacked);
  // Frees the package, up to 256 MiB by default, before the restart. The versions were copied into
  // pending.
  held.reset();
  if (!installed) return fail_install(installed.error());
  if (!setup.restart) return {};
  // The new tree is in place whatever happens now; the next start settles the record.
  auto restarted = setup.restart(setup.executable);
  if (!restarted) return runtime::fail(scrub::scrub_secrets(restarted.error()));
  return {};
}

// With from 1.4.0 and to 1.5.0, running 1.4.0 reports install_fail and running 1.5.0 reports ok. A
// running version older than from reports nothing. record must be callable when an entry exists,
// while track may be empty.
void reconcile_pending_update(const std::string& running, const nlohmann::json& settings,
                              const std::function<void(const std::optional<PendingUpdate>&)>& record,
                              const TrackUpdateResult& track) {
  if (!settings.is_object()) return;
  auto it = settings.find("pendingUpdate");
  if (it == settings.end()) return;
  // Cleared before the entry is examined, so a malformed one is dropped too and no entry is
  // settled twice.
  record(std::nullopt);
  const auto& v = *it;
  if (!v.is_object()) return;
  auto from = v.find("from");
  auto to = v.find("to");
  if (from == v.end() || to == v.end() || !from->is_string() || !to->is_string()) return;
  const std::string f = from->get<std::string>();
  if (running == f) {
    if (track) track(f, to->get<std::string>(), "install_fail");
  } else if (is_newer(running, f)) {
    // Reports the version that is really running, which may differ from the recorded target.
    if (track) track(f, running, "ok");
  }
}

}  // namespace update
