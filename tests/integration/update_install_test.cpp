// The app's own update: a signed feed and package on a local HTTPS server, the install swap in a
// temporary tarball install, and the record the next start settles.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "support/https_server.h"
#include "support/minisign.h"
#include "support/tarball.h"
#include "support/temp_home.h"
#include "update/app_update.h"
#include "update/fetch.h"
#include "update/route.h"

namespace {

namespace fs = std::filesystem;
using testsupport::base64;

// Collects what the update code reports, as from, to and outcome. The function from fn() keeps a
// pointer to this object, so a Tracked must outlive each setup built from it. The lock covers the
// push alone; tests read events directly once the update call has returned.
struct Tracked {
  std::mutex mu;
  std::vector<std::vector<std::string>> events;
  update::TrackUpdateResult fn() {
    return [this](const std::string& f, const std::string& t, const std::string& o) {
      std::lock_guard l(mu);
      events.push_back({f, t, o});
    };
  }
};

// 3145735 bytes. The odd tail keeps the size off a round block, so an exact capacity check on the
// received body means the announced length itself was reserved.
constexpr std::size_t kBig = 3 * 1024 * 1024 + 7;  // arrives in many pieces

// Serves feed and packages from handlers that run on the server's threads while the test body
// changes what they serve. mu_ guards the feed, the answer's status and body, and the replacing of
// package_. The held download lives outside the fixture, in the update code, so it outlasts a test
// unless it is taken.
class UpdateDownload : public testing::Test {
 protected:
  // Taking the download first drops whatever an earlier test in the same process left held;
  // otherwise a check that nothing is held could fail for another test's package.
  void SetUp() override {
    (void)update::take_download();
    package_ = testsupport::make_package({{"tallyfox-menubar", "#!/bin/sh\necho new\n", AE_IFREG, 0755},
                                          {"share/", "", AE_IFDIR, 0755},
                                          {"share/version.txt", "1.0.0"}});
    server_ = std::make_unique<testsupport::HttpsServer>(home_.root() / "tls");
    server_->routes().Get("/feed.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard l(mu_);
      res.set_content(feed_, "application/json");
    });
    server_->routes().Get("/pkg.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard l(mu_);
      res.status = package_status_;
      // Without an override the answer is the package that was signed. Setting package_body_
      // changes only the bytes sent, not the signature in the feed, which is how a row gets a
      // complete answer that fails verification.
      res.set_content(package_body_.value_or(package_), "application/gzip");
    });
    // Announces the whole package, sends half and drops the connection.
    server_->routes().Get("/cut.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(package_.size(), "application/gzip",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The provider is called again with the offset reached so far.
                                 // The first call, at offset 0, writes half and returns true; the
                                 // second sees offset > 0 and returns false, which ends the answer
                                 // short of its announced length.
                                 if (offset > 0) return false;
                                 sink.write(package_.data(), package_.size() / 2);
                                 return true;
                               });
    });
    // Part of the package, then nothing until the test ends.
    server_->routes().Get("/stall.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(package_.size(), "application/gzip",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write(package_.data(), package_.size() / 2);
                                 std::unique_lock r(release_mu_);
                                 // The predicate covers both a spurious wake-up and a release that
                                 // came before the wait began. The 60 seconds only bound a wait
                                 // nobody ends; the client's limit in the stall row is 300 ms, far
                                 // below it.
                                 release_.wait_for(r, std::chrono::seconds{60}, [this] { return released_; });
                                 return false;
                               });
    });
    // A body that never ends, sent without a length.
    server_->routes().Get("/endless.tar.gz", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/gzip", [](size_t, httplib::DataSink& sink) {
        static const std::string chunk(64 * 1024, 'x');
        // Passing on the result of write ends the stream when the client hangs up, since a failed
        // write returns false. Otherwise nothing here would stop it.
        return sink.write(chunk.data(), chunk.size());
      });
    });
    server_->routes().Get("/big.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kBig, 'b'), "application/octet-stream");
    });
    server_->routes().Get("/error-page", [](const httplib::Request&, httplib::Response& res) {
      res.status = 502;
      res.set_content(std::string(8 * 1024, '<'), "text/html");
    });
    server_->routes().Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:1/pkg.tar.gz");
    });
    // Release downloads answer with a move to a storage host: another origin (localhost is
    // another host than 127.0.0.1), or a path relative to the answer.
    server_->routes().Get("/to-storage", [this](const httplib::Request&, httplib::Response& res) {
      // Same server and same port under another host name, so one listener plays both the release
      // host and the storage host.
      res.set_redirect("https://localhost:" + std::to_string(port()) + "/pkg.tar.gz");
    });
    server_->routes().Get("/releases/to-relative", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      // Resolved against the folder of the request path: /releases/to-relative gives /releases/,
      // and one step up from there is /pkg.tar.gz. Joining it to the host alone or to the full
      // path as a folder would miss the route.
      res.set_header("Location", "../pkg.tar.gz");
    });
    server_->start();
    // The default offer, newer than the running 0.9.28 and correctly signed. A test that needs
    // another one calls offer again, which replaces the whole feed.
    offer("1.0.0", "/pkg.tar.gz", key_.sign(package_, "timestamp:1 version:1.0.0"));
  }
  // Lets a handler parked in the stall route go before the fixture's members are destroyed,
  // instead of leaving it to sit out its 60 seconds.
  void TearDown() override {
    {
      // The flag changes under the mutex the waiter uses, so the change can't fall between its
      // check of the predicate and its going to sleep, where the notify would be lost.
      std::lock_guard r(release_mu_);
      released_ = true;
    }
    release_.notify_all();
  }

  // Builds a feed with a single entry, for the platform this build asks for. Version, path and
  // signature are independent, so a test can pair a good package with a signature that names
  // another version. It locks mu_ itself and the mutex isn't recursive: callers must close their
  // own locked block first.
  void offer(const std::string& version, const std::string& path, const std::string& minisig) {
    std::lock_guard l(mu_);
    feed_ = nlohmann::json{{"version", version},
                           {"notes", "n"},
                           {"pub_date", "2030-01-01T00:00:00Z"},
                           {"platforms",
                            {{std::string(update::feed_platform()),
                              {{"url", server_->base_url() + path}, {"signature", base64(minisig)}}}}}}
                .dump();
  }

  int port() const { return std::stoi(server_->base_url().substr(server_->base_url().rfind(':') + 1)); }

  // Made afresh for each download, so a test can change the cap or the stall limit for one call
  // without touching the next. The running version becomes the "from" of both the held download
  // and the events.
  update::DownloadSetup setup() {
    update::DownloadSetup s;
    s.feed_url = server_->base_url() + "/feed.json";
    s.pubkey = key_.config_value();
    s.running = "0.9.28";
    s.ca_file = server_->ca_file();
    s.track = tracked_.fn();
    return s;
  }

  testsupport::TempHome home_;
  testsupport::MinisignKey key_;
  std::unique_ptr<testsupport::HttpsServer> server_;
  std::mutex mu_;
  std::string feed_;
  std::string package_;
  std::optional<std::string> package_body_;
  int package_status_ = 200;
  Tracked tracked_;
  std::mutex release_mu_;
  std::condition_variable release_;
  bool released_ = false;
};

TEST_F(UpdateDownload, AVerifiedPackageIsHeldAndASecondReplacesIt) {
  ASSERT_TRUE(update::download_app_update(setup()).ok());
  ASSERT_TRUE(update::download_held());
  const std::string first = package_;
  {
    std::lock_guard l(mu_);
    package_ = testsupport::make_package({{"tallyfox-menubar", "#!/bin/sh\necho newer\n", AE_IFREG, 0755}});
  }
  // The signature is an argument, so it is computed over the new package_ before offer takes the
  // lock. The package changed, so the old signature would no longer match.
  offer("1.0.1", "/pkg.tar.gz", key_.sign(package_, "timestamp:2 version:1.0.1"));
  ASSERT_TRUE(update::download_app_update(setup()).ok());
  auto held = update::take_download();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->from, "0.9.28");
  EXPECT_EQ(held->to, "1.0.1");
  EXPECT_EQ(held->bytes, package_);
  EXPECT_NE(held->bytes, first);
  // Taking the download hands it over and empties the slot; it can be installed once per download.
  EXPECT_FALSE(update::download_held());
  // A download that succeeds reports nothing. In these tests "ok" comes only from the reconcile
  // step, once the newer version is actually running.
  EXPECT_TRUE(tracked_.events.empty());
}

TEST_F(UpdateDownload, APackageMovedToStorageIsFollowedOverHttps) {
  for (const char* path : {"/to-storage", "/releases/to-relative"}) {
    offer("1.0.0", path, key_.sign(package_, "timestamp:1 version:1.0.0"));
    auto got = update::download_app_update(setup());
    ASSERT_TRUE(got.ok()) << path << ": " << got.error();
    // Taken on each turn, so the second path can't pass on the package the first one left held.
    auto held = update::take_download();
    ASSERT_TRUE(held) << path;
    EXPECT_EQ(held->bytes, package_) << path;
  }
}

// One good package is held at the start, and no row may replace or drop it; that is checked once,
// after the last row. The outcome tells the stage: download_fail when no acceptable answer
// arrived, verify_fail when a complete body was refused.
TEST_F(UpdateDownload, FailuresKeepTheHeldPackageAndRecordTheirOutcome) {
  ASSERT_TRUE(update::download_app_update(setup()).ok());  // the package held from before
  std::string tampered = package_;
  // Flips one bit in the middle and keeps the length, so size checks pass and the signature has to
  // catch it.
  tampered[tampered.size() / 2] ^= 1;
  // A row without an error text checks only the outcome. An empty body serves the real package. A
  // cap of package_.size() - 1 makes the untouched package one byte too large; paired with status
  // 500, the expected message still names the HTTP status, so status wins over size.
  struct Row {
    const char* name;
    int status;
    std::optional<std::string> body;
    std::string path;
    std::string signed_version;
    std::string outcome;
    std::optional<std::string> error = std::nullopt;
    std::size_t cap = update::kPackageCap;
  } rows[] = {
      {"server error", 500, std::nullopt, "/pkg.tar.gz", "1.0.0", "download_fail"},
      {"server error over the cap", 500, std::nullopt, "/pkg.tar.gz", "1.0.0", "download_fail",
       "The update package download returned HTTP 500.", package_.size() - 1},
      {"cut short", 200, std::nullopt, "/cut.tar.gz", "1.0.0", "download_fail"},
      {"stalled", 200, std::nullopt, "/stall.tar.gz", "1.0.0", "download_fail",
       "request stalled: nothing arrived for 300 ms"},
      {"over the cap", 200, std::nullopt, "/pkg.tar.gz", "1.0.0", "download_fail",
       "The update package was larger than expected.", package_.size() - 1},
      {"short but whole", 200, package_.substr(0, 10), "/pkg.tar.gz", "1.0.0", "verify_fail"},
      {"tampered", 200, tampered, "/pkg.tar.gz", "1.0.0", "verify_fail",
       "The update's signature does not match its contents."},
      {"redirect to http", 200, std::nullopt, "/to-http", "1.0.0", "download_fail"},
      {"signed for an older version", 200, std::nullopt, "/pkg.tar.gz", "0.9.1", "verify_fail"},
  };
  for (const auto& r : rows) {
    {
      std::lock_guard l(mu_);
      package_status_ = r.status;
      package_body_ = r.body;
    }
    // The feed offers 1.0.0 in each row and only the version inside the signed comment varies. In
    // the 0.9.1 row the package bytes match their signature, so the refusal has to come from
    // comparing the two versions.
    offer("1.0.0", r.path, key_.sign(package_, "version:" + r.signed_version));
    tracked_.events.clear();
    auto s = setup();
    s.package_cap = r.cap;
    // Only this row shortens the limit; the 300 ms here is the figure its expected message quotes.
    if (r.path == "/stall.tar.gz") s.stall_limit = std::chrono::milliseconds{300};
    auto got = update::download_app_update(s);
    EXPECT_FALSE(got.ok()) << r.name;
    if (r.error) {
      EXPECT_EQ(got.error(), *r.error) << r.name;
    }
    // An assert rather than an expect, because the next line indexes the first event and would
    // read past an empty vector.
    ASSERT_EQ(tracked_.events.size(), 1u) << r.name;
    EXPECT_EQ(tracked_.events[0], (std::vector<std::string>{"0.9.28", "1.0.0", r.outcome})) << r.name;
  }
  auto held = update::take_download();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->bytes, package_);
}

// The body is held in one string that never grows past the cap: reserved once from an announced
// length, else grown by halves of the cap and stopped at it.
TEST_F(UpdateDownload, APackageBodyNeverHoldsMoreThanItsCap) {
  // A failed fetch is recorded and yields an empty result, so the checks that follow fail on their
  // values instead of reading a missing one.
  auto fetch = [&](const std::string& path, std::size_t cap) {
    update::FetchRequest r{server_->base_url() + path, {}, cap};
    r.ca_file = server_->ca_file();
    auto got = update::fetch(r);
    EXPECT_TRUE(got.ok()) << path << ": " << got.error();
    return got.ok() ? std::move(*got) : update::Fetched{};
  };
  // 4194309 bytes, deliberately no multiple of the 65536-byte chunks: 64 chunks make 4194304, so
  // only 5 bytes of the 65th fit. The body must be cut inside a chunk, not at the last whole one.
  const std::size_t cap = 4 * 1024 * 1024 + 5;
  auto endless = fetch("/endless.tar.gz", cap);
  EXPECT_TRUE(endless.over_cap);
  EXPECT_EQ(endless.body.size(), cap);
  EXPECT_LE(endless.body.capacity(), cap);

  auto announced = fetch("/big.bin", update::kPackageCap);
  EXPECT_FALSE(announced.over_cap);
  EXPECT_EQ(announced.body.size(), kBig);
  EXPECT_EQ(announced.body.capacity(), kBig);  // one allocation of the announced length

  // An error page over the cap still reports its status.
  auto error_page = fetch("/error-page", 1024);
  // The page is 8192 bytes against a cap of 1024. The status arrives ahead of the body, so
  // stopping the body early must not lose it.
  EXPECT_EQ(error_page.status, 502);
  EXPECT_TRUE(error_page.over_cap);
}

TEST_F(UpdateDownload, AFeedOverItsCapIsRefusedWithoutAnEvent) {
  offer("1.0.0", "/pkg.tar.gz", key_.sign(package_, "version:1.0.0"));
  std::string padded;
  {
    std::lock_guard l(mu_);
    padded = feed_;
  }
  // The spaces go in just before the closing brace, where JSON ignores them, so the feed keeps its
  // meaning and reaches the cap exactly. The feed must start out smaller than the cap, or the
  // unsigned subtraction would wrap.
  padded.insert(padded.size() - 1, update::kFeedCap - padded.size(), ' ');
  ASSERT_EQ(padded.size(), update::kFeedCap);
  for (bool over : {false, true}) {
    {
      std::lock_guard l(mu_);
      // One more space after the brace is still valid JSON, so size is the sole reason to refuse
      // it. The cap is inclusive: exactly kFeedCap bytes pass, one more does not.
      feed_ = over ? padded + " " : padded;
    }
    tracked_.events.clear();
    (void)update::take_download();
    auto got = update::download_app_update(setup());
    if (over) {
      EXPECT_EQ(got.error(), "The update feed was larger than expected.");
      EXPECT_FALSE(update::download_held());
    } else {
      EXPECT_TRUE(got.ok()) << got.error();
    }
    EXPECT_TRUE(tracked_.events.empty());
  }
}

// An equal version comes back as an error, not as a success with nothing to do. Like the oversized
// feed, it is turned down before any package matters, so no event is expected.
TEST_F(UpdateDownload, AFeedAtTheRunningVersionIsNotAnUpdate) {
  offer("0.9.28", "/pkg.tar.gz", key_.sign(package_, "version:0.9.28"));
  auto got = update::download_app_update(setup());
  EXPECT_EQ(got.error(), "The update feed has no newer release yet.");
  EXPECT_TRUE(tracked_.events.empty());
  EXPECT_FALSE(update::download_held());
}

// ---- install ----

class UpdateInstall : public testing::Test {
 protected:
  // The install is the only entry under its parent, so anything else found there later is a
  // leftover of the update. The marker lists what came with the package, a trailing slash meaning
  // a folder; the folder check compares the install against it.
  void SetUp() override {
    (void)update::take_download();
    install_ = home_.root() / "apps" / "tallyfox";
    fs::create_directories(install_ / "old-only");
    std::ofstream(install_ / "tallyfox-menubar") << "old";
    fs::permissions(install_ / "tallyfox-menubar", fs::perms::owner_all);
    std::ofstream(install_ / update::kTarballMarker)
        << update::install_list_text({"tallyfox-menubar", "old-only/"});
  }
  update::InstallSetup setup() {
    update::InstallSetup s;
    s.executable = install_ / "tallyfox-menubar";
    // Reading the executable at the moment of the call turns the record into evidence of order:
    // "over old" proves the swap had not happened yet.
    s.record = [this](const std::optional<update::PendingUpdate>& p) {
      // With what the install folder's executable held at that moment.
      records_.push_back((p ? p->from + ">" + p->to : "clear") + " over " +
                         testsupport::read_all(install_ / "tallyfox-menubar"));
    };
    s.track = tracked_.fn();
    // Only notes the path and reports success, so the test process keeps running where a real
    // restart would replace it.
    s.restart = [this](const fs::path& exe) -> runtime::Status {
      restarts_.push_back(exe);
      return {};
    };
    return s;
  }
  // Every file and folder below the install's parent, with the bytes of each file.
  std::map<std::string, std::string> tree() {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(install_.parent_path())) {
      auto rel = e.path().lexically_relative(install_.parent_path()).string();
      out[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : testsupport::read_all(e.path());
    }
    return out;
  }
  // Directory order is unspecified; the comparisons hold because each expects a single name.
  std::vector<std::string> siblings() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(install_.parent_path()))
      out.push_back(e.path().filename().string());
    return out;
  }

  testsupport::TempHome home_;
  fs::path install_;
  std::vector<std::string> records_;
  std::vector<fs::path> restarts_;
  Tracked tracked_;
};

// The check for a held download comes before the record is written, so a stray install call leaves
// no pending update behind for the next start to settle.
TEST_F(UpdateInstall, NothingHeldWritesNothing) {
  EXPECT_EQ(update::install_downloaded_update(setup()).error(), "No downloaded update to install.");
  EXPECT_TRUE(records_.empty());
  EXPECT_TRUE(restarts_.empty());
}

TEST_F(UpdateInstall, SwapsTheTreeAtTheSamePathAndRestartsOnce) {
  // The swap puts another folder at this path, so its permissions have to be carried over; the
  // mode is noted here to compare afterwards.
  struct stat before {};
  ASSERT_EQ(::stat(install_.c_str(), &before), 0);
  update::hold_download(
      {"0.9.28", "1.0.0",
       testsupport::make_package({{"tallyfox-menubar", "new", AE_IFREG, 0755}, {"lib/x.so", "x"}})});
  ASSERT_TRUE(update::install_downloaded_update(setup()).ok());
  EXPECT_EQ(testsupport::read_all(install_ / "tallyfox-menubar"), "new");
  EXPECT_TRUE(fs::exists(install_ / "lib/x.so"));
  // The new package's list: what the next update checks the folder against.
  EXPECT_EQ(testsupport::read_all(install_ / update::kTarballMarker),
            update::install_list_text({"tallyfox-menubar", "lib/x.so"}));
  // The new tree replaces the old one rather than being merged into it, so what the new package
  // lacks must be gone.
  EXPECT_FALSE(fs::exists(install_ / "old-only"));
  EXPECT_EQ(siblings(), std::vector<std::string>{"tallyfox"});  // no temporary left
  struct stat after {};
  ASSERT_EQ(::stat(install_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  // A successful install leaves the record in place on purpose of the next start:
  // reconcile_pending_update needs it to compare with the version then running.
  EXPECT_EQ(records_, std::vector<std::string>{"0.9.28>1.0.0 over old"});  // before the swap, never cleared
  EXPECT_EQ(restarts_, std::vector<fs::path>{install_ / "tallyfox-menubar"});
  EXPECT_TRUE(tracked_.events.empty());
}

// Each body is refused for its own reason: no archive at all, no executable of the expected name,
// a path that climbs out of the folder, no list, and a file the list doesn't name. hold_download
// puts them in place directly, so the signature check plays no part.
TEST_F(UpdateInstall, AFailedInstallLeavesTheOldTreeAndClearsTheRecord) {
  for (auto bytes :
       {std::string("not a tarball"), testsupport::make_package({{"other-program", "x", AE_IFREG, 0755}}),
        testsupport::make_package({{"tallyfox-menubar", "x", AE_IFREG, 0755}, {"../evil", "x"}}),
        testsupport::make_tarball({{"tallyfox-menubar", "x", AE_IFREG, 0755}}),  // without its list
        testsupport::make_tarball({{"tallyfox-menubar", "x", AE_IFREG, 0755},
                                   {std::string(update::kTarballMarker), "tallyfox-menubar\n"},
                                   {"unlisted", "x"}})}) {
    records_.clear();
    tracked_.events.clear();
    update::hold_download({"0.9.28", "1.0.0", bytes});
    EXPECT_FALSE(update::install_downloaded_update(setup()).ok());
    EXPECT_EQ(testsupport::read_all(install_ / "tallyfox-menubar"), "old");
    EXPECT_TRUE(fs::exists(install_ / "old-only"));
    EXPECT_EQ(siblings(), std::vector<std::string>{"tallyfox"});
    // The record is written first and withdrawn on failure. If it stayed, the next start would
    // find 0.9.28 still running and report install_fail a second time.
    EXPECT_EQ(records_, (std::vector<std::string>{"0.9.28>1.0.0 over old", "clear over old"}));
    EXPECT_EQ(tracked_.events, (std::vector<std::vector<std::string>>{{"0.9.28", "1.0.0", "install_fail"}}));
    // A failed install uses up the download too, so trying again needs a new one; that is why each
    // turn holds its own.
    EXPECT_FALSE(update::download_held());
    EXPECT_TRUE(restarts_.empty());
  }
}

// The swap takes the whole folder: a file of the user's already there stops the install before
// any work, so nothing is unpacked beside it.
TEST_F(UpdateInstall, AUserFileInTheFolderRefusesTheInstallBeforeUnpacking) {
  // The second file lies inside old-only/, which the list names. A listed folder doesn't vouch for
  // what is in it, so the check has to go below the top level.
  for (std::string user_file : {"thesis.odt", "old-only/holiday.jpg"}) {
    // Shows the folder passes before the user's file is added, so that file alone causes the
    // refusal. It depends on the removal at the end of each turn.
    ASSERT_TRUE(update::folder_holds_only_package(install_).ok());
    std::ofstream(install_ / user_file) << "the user's own " << user_file;
    // Taken after the user's file is written, so the comparison below also proves that file
    // survived unchanged.
    const auto before = tree();
    records_.clear();
    tracked_.events.clear();
    update::hold_download(
        {"0.9.28", "1.0.0", testsupport::make_package({{"tallyfox-menubar", "new", AE_IFREG, 0755}})});
    auto s = setup();
    int unpacked = 0;
    s.unpacked = [&] { ++unpacked; };
    auto got = update::install_downloaded_update(s);
    ASSERT_FALSE(got.ok()) << user_file;
    EXPECT_EQ(got.error(), "The update was not installed: " + install_.string() + " holds " + user_file +
                               ", which did not come with TallyFox.");
    EXPECT_EQ(unpacked, 0) << user_file << ": the package was unpacked before the folder was checked";
    EXPECT_EQ(tree(), before) << user_file;  // no file changed, none added (no temporary left)
    EXPECT_EQ(records_, (std::vector<std::string>{"0.9.28>1.0.0 over old", "clear over old"}));
    EXPECT_EQ(tracked_.events, (std::vector<std::vector<std::string>>{{"0.9.28", "1.0.0", "install_fail"}}));
    EXPECT_TRUE(restarts_.empty());
    fs::remove(install_ / user_file);
  }
}

// A file the user saves into the folder while the package unpacks (after the first check found
// the folder to be the package's alone) is caught by the check just before the swap.
TEST_F(UpdateInstall, AUserFileSavedWhileUnpackingRefusesTheSwapAndEverythingStays) {
  for (std::string user_file : {"thesis.odt", "old-only/holiday.jpg"}) {
    ASSERT_TRUE(update::folder_holds_only_package(install_).ok());
    // Built from the clean tree plus the one file the hook will add, since that file doesn't exist
    // yet. Keys are relative to the install's parent, hence the tallyfox/ prefix.
    auto expected = tree();
    expected["tallyfox/" + user_file] = "the user's own " + user_file;
    records_.clear();
    tracked_.events.clear();
    update::hold_download(
        {"0.9.28", "1.0.0", testsupport::make_package({{"tallyfox-menubar", "new", AE_IFREG, 0755}})});
    auto s = setup();
    int unpacked = 0;
    // This hook runs between the two folder checks, which makes the timing exact without threads
    // or sleeps.
    s.unpacked = [&] {
      ++unpacked;
      std::ofstream(install_ / user_file) << "the user's own " << user_file;
    };
    auto got = update::install_downloaded_update(s);
    // Exactly one call proves the first check passed and the file really was added; without it the
    // refusal could come from an earlier step and prove nothing about the second check.
    ASSERT_EQ(unpacked, 1) << user_file;
    ASSERT_FALSE(got.ok()) << user_file << ": the swap went ahead over the user's file";
    EXPECT_EQ(got.error(), "The update was not installed: " + install_.string() + " holds " + user_file +
                               ", which did not come with TallyFox.");
    EXPECT_EQ(tree(), expected) << user_file;  // the old tree and the user's file, byte for byte; no temporary
    EXPECT_EQ(records_, (std::vector<std::string>{"0.9.28>1.0.0 over old", "clear over old"}));
    EXPECT_EQ(tracked_.events, (std::vector<std::vector<std::string>>{{"0.9.28", "1.0.0", "install_fail"}}));
    EXPECT_TRUE(restarts_.empty());
    fs::remove(install_ / user_file);
  }
}

TEST(UpdateReconcile, SettlesTheRecordedUpdate) {
  struct Row {
    const char* name;
    std::string running;
    nlohmann::json settings;
    // Whether the record hook is called with nothing. With no pendingUpdate key it must not be
    // called at all, while a key holding null counts as a record and is cleared.
    bool cleared;
    std::vector<std::vector<std::string>> events;
  } rows[] = {
      {"no record", "1.0.0", nlohmann::json{{"theme", "dark"}}, false, {}},
      {"install did not take",
       "0.9.28",
       {{"pendingUpdate", {{"from", "0.9.28"}, {"to", "1.0.0"}}}},
       true,
       {{"0.9.28", "1.0.0", "install_fail"}}},
      {"newer running",
       "1.0.1",
       {{"pendingUpdate", {{"from", "0.9.28"}, {"to", "1.0.0"}}}},
       true,
       {{"0.9.28", "1.0.1", "ok"}}},
      {"older running", "0.9.1", {{"pendingUpdate", {{"from", "0.9.28"}, {"to", "1.0.0"}}}}, true, {}},
      {"unparsable", "dev", {{"pendingUpdate", {{"from", "0.9.28"}, {"to", "1.0.0"}}}}, true, {}},
      {"null", "1.0.0", {{"pendingUpdate", nullptr}}, true, {}},
      {"no to", "1.0.0", {{"pendingUpdate", {{"from", "0.9.28"}}}}, true, {}},
      {"number from", "1.0.0", {{"pendingUpdate", {{"from", 5}, {"to", "1.0.0"}}}}, true, {}},
  };
  for (const auto& r : rows) {
    std::vector<std::string> records;
    Tracked tracked;
    update::reconcile_pending_update(
        r.running, r.settings,
        [&](const std::optional<update::PendingUpdate>& p) { records.push_back(p ? "set" : "clear"); },
        tracked.fn());
    // Compares the whole list, so clearing twice or writing a new record would fail as well.
    EXPECT_EQ(records, r.cleared ? std::vector<std::string>{"clear"} : std::vector<std::string>{}) << r.name;
    EXPECT_EQ(tracked.events, r.events) << r.name;
  }
}

}  // namespace
