/*
 * Pins down the update logic with tables: how old a check may be, the flags and link of a status,
 * the update.json record, the release picked from a list, and the install route. The status flag
 * tests put versions into a fresh status and then call finish_update_status, which derives the
 * flags and the link from them, so that order matters. Cache tests write real files in a temporary
 * folder, while release tests use lists built by rel. Route tests feed choose_route with facts
 * filled in by hand or with the result of inspecting a folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "shell/shell.h"
#include "support/temp_dir.h"
#include "update/cache.h"
#include "update/releases.h"
#include "update/route.h"
#include "update/status.h"

namespace {

using update::Cached;
using update::InstallRoute;

// Base of the expected links: a status without an update points here, one with an update points to
// "/tag/" plus the tag prefix and version below it.
const std::string kPage = "https://example.test/ravelinworks/tallyfox/releases";

// ---- freshness and status flags ----

TEST(UpdateFreshness, FortyEightHourEdgeFutureTimesAndUnknownClock) {
  const std::uint64_t now = 1'800'000'000;
  struct Row {
    bool force;
    std::uint64_t checked;
    // No value stands for a clock that can't be read.
    std::optional<std::uint64_t> now;
    bool fresh;
  } rows[] = {
      {false, now - 172'799, now, true},
      {false, now - 172'800, now, false},
      {false, now + 5'000, now, true},
      {true, now - 10, now, false},
      {false, 0, now, false},
      {false, 17, std::nullopt, true},
      {false, 0, std::nullopt, false},
  };
  // 48 hours are 172,800 seconds and the edge is exclusive: an age of 172,799 is fresh, 172,800 is
  // not. A time in the future counts as fresh. Without a clock the age is unknown, so a recorded
  // time such as 17 is accepted, while 0 is stale either way. Force overrides a check made 10
  // seconds ago.
  for (const auto& r : rows)
    EXPECT_EQ(update::is_fresh(r.force, r.checked, r.now), r.fresh) << r.checked << " force " << r.force;
}

TEST(UpdateStatusFlags, ToolVersionsTooOldAndUpdateOffers) {
  struct Row {
    // No value means the tool is not installed, which raises neither flag.
    std::optional<std::string> installed;
    bool too_old;
    bool cli_update;  // against a latest of 0.9.27
  } rows[] = {
      {std::nullopt, false, false}, {"0.9.20", true, true},   {"0.9.21", false, true},
      {"0.9.26", false, true},      {"0.9.27", false, false}, {"1.0.0", false, false},
      {"v1.2.3", false, false},
  };
  for (const auto& r : rows) {
    // The app version passed here plays no part in the two flags checked below; they come from the
    // tool versions set next.
    auto s = update::new_direct_status("0.9.28", kPage);
    s.installed_cli_version = r.installed;
    s.latest_cli_version = "0.9.27";
    // Must follow the assignments, since the flags are worked out from the versions present at
    // this moment. 0.9.20 is too old and 0.9.21 is the lowest accepted; both are below 0.9.27, so
    // both are offered the update. "v1.2.3" raises neither flag because of its leading letter.
    update::finish_update_status(s, kPage, "linux-v");
    EXPECT_EQ(s.cli_too_old, r.too_old) << r.installed.value_or("none");
    EXPECT_EQ(s.cli_update_available, r.cli_update) << r.installed.value_or("none");
  }
}

TEST(UpdateStatusFlags, AppVersionsComparedAsThreeNumbers) {
  struct Row {
    const char* latest;
    bool available;
  } rows[] = {{"0.9.28", false},
              {"0.9.29", true},
              {"1.0", true},
              {"0.9.28-beta", false},
              // The patch is its leading digits, as for the tool's versions: not 0.
              {"0.9.29-beta", true},
              {"0.9.27-rc.1", false},
              {"v1.0.0", false},
              {"0.10.0", true},
              {"0.9.27.9", false},
              {"garbage", false}};
  for (const auto& r : rows) {
    auto s = update::new_direct_status("0.9.28", kPage);
    s.latest_version = r.latest;
    update::finish_update_status(s, kPage, "linux-v");
    EXPECT_EQ(s.update_available, r.available) << r.latest;
    // The link names a tag only when an update is offered; otherwise it stays on the list of
    // releases, so an unreadable version never gets into it.
    EXPECT_EQ(s.release_url, r.available ? kPage + "/tag/linux-v" + r.latest : kPage) << r.latest;
  }
}

TEST(UpdateStatusFlags, ReleaseUrlPercentEncodesTheVersion) {
  auto s = update::new_direct_status("0.9.28", kPage);
  // The patch is read up to the first non-digit, so this still counts as 1.0.0 and is newer than
  // 0.9.28. That is what brings the odd characters as far as the link.
  s.latest_version = "1.0.0/../../evil?x=1 #";
  update::finish_update_status(s, kPage, "linux-v");
  // Without an offered update the link would be the plain page, and the encoding would not be
  // exercised.
  ASSERT_TRUE(s.update_available);
  // Slashes become %2F, so the dots can't climb to another page, and an encoded ? or # can't start
  // a query or fragment. Dots themselves stay as they are.
  EXPECT_EQ(s.release_url, kPage + "/tag/linux-v1.0.0%2F..%2F..%2Fevil%3Fx%3D1%20%23");
}

TEST(UpdateStatusJson, ReachesThePageWithItsMembersSorted) {
  // No finish_update_status here: the expected text shows the values a store status starts with. A
  // renamed, added or dropped member breaks this comparison.
  auto s = update::new_store_status("0.9.28", kPage);
  // The text the page receives, as the backend writes it.
  EXPECT_EQ(
      shell::reply_text(7, true, update::to_json(s)),
      R"({"id":7,"kind":"reply","ok":true,"value":{"appUpdateCommand":"tallyfox menubar --force",)"
      R"("checkedAt":null,"cliTooOld":false,"cliUpdateAvailable":false,"cliUpdateCommand":"npm update -g tallyfox",)"
      R"("currentVersion":"0.9.28","error":null,"failureStage":null,"installRoute":"store",)"
      R"("installedCliVersion":null,"latestCliVersion":null,"latestVersion":null,"readyToInstall":false,)"
      R"("releaseUrl":"https://example.test/ravelinworks/tallyfox/releases","storeManaged":true,"updateAvailable":false}})");
}

// ---- update.json ----

TEST(UpdateCache, ReadsByTheFileRules) {
  struct Row {
    const char* name;
    std::string text;
    // No value means the text is refused as a whole; a partly valid record is not salvaged. A
    // missing time reads as 0, which is_fresh treats as stale.
    std::optional<Cached> want;
  } rows[] = {
      {"empty object", "{}", Cached{}},
      {"only time", R"({"checkedAt":5})", Cached{5, std::nullopt, std::nullopt}},
      {"only latest", R"({"latest":"1.2.3"})", Cached{0, "1.2.3", std::nullopt}},
      {"all and spaces", " {\"checkedAt\":9,\"latest\":null,\"latestCli\":\"0.9.30\"}\n",
       Cached{9, {}, "0.9.30"}},
      {"unknown key ignored", R"({"checkedAt":1,"x":[1]})", Cached{1, {}, {}}},
      {"empty file", "", std::nullopt},
      {"null", "null", std::nullopt},
      {"negative time", R"({"checkedAt":-1})", std::nullopt},
      {"fractional time", R"({"checkedAt":1.5})", std::nullopt},
      {"string time", R"({"checkedAt":"5"})", std::nullopt},
      {"null time", R"({"checkedAt":null})", std::nullopt},
      {"number as latest", R"({"latest":5})", std::nullopt},
      {"key twice", R"({"checkedAt":1,"checkedAt":2})", std::nullopt},
      {"trailing text", R"({} x)", std::nullopt},
      {"array", "[]", std::nullopt},
  };
  testsupport::TempDir dir("cache");
  auto path = dir.path() / "update.json";
  for (const auto& r : rows) {
    // The parser is checked on the text alone first, then through a file, so a failure tells which
    // of the two layers is at fault.
    EXPECT_EQ(update::parse_update_cache(r.text), r.want) << r.name;
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the read below. The rows share one path, and truncation drops the previous row's
    // text.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << r.text;
    EXPECT_EQ(update::read_update_cache(path), r.want) << r.name << " (file)";
  }
  // A missing file and a missing path both read as no record, so neither is an error for the
  // caller.
  EXPECT_EQ(update::read_update_cache(dir.path() / "missing.json"), std::nullopt);
  EXPECT_EQ(update::read_update_cache(std::nullopt), std::nullopt);

  // Over the read cap: refused without being parsed, even when it is a valid object.
  std::string big = R"({"checkedAt":1,"latest":")" + std::string(update::kCacheReadCap, 'a') + "\"}";
  // The letters alone fill the cap, and the JSON around them takes the file over it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << big;
  EXPECT_EQ(update::read_update_cache(path), std::nullopt);
}

TEST(UpdateCache, RoundTripKeepsOrderAndQuotesAndLeavesNoTemporary) {
  testsupport::TempDir dir("cache");
  // The folder "sub" does not exist yet, so the writer has to create it.
  auto path = dir.path() / "sub" / "update.json";
  Cached rec{1'700'000'000, "1.2.3\"x", std::nullopt};
  ASSERT_TRUE(update::write_update_cache(path, rec));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Compares the raw bytes: fixed key order, an escaped quote, null for the value that is absent,
  // and no line feed at the end.
  EXPECT_EQ(text, R"({"checkedAt":1700000000,"latest":"1.2.3\"x","latestCli":null})");
  EXPECT_EQ(update::read_update_cache(path), rec);
  // A temporary file left beside update.json would make this count 2.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(path.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  // Unlike reading, writing without a path is reported as a failure.
  EXPECT_EQ(update::write_update_cache(std::nullopt, rec).error(), "no local app data directory");
}

// ---- release selection ----

update::GitHubRelease rel(std::string tag, std::vector<std::string> assets) {
  // Builds a release from the tag and asset names, which are the parts the selection tests need.
  update::GitHubRelease r{std::move(tag), {}};
  for (auto& a : assets) r.assets.push_back({std::move(a)});
  return r;
}

TEST(ReleaseSelection, AppVersionFromPackageWithChecksum) {
  const auto& w = update::windows_names();
  const std::string msi = "_x64_en-US.msi";
  struct Row {
    const char* name;
    std::vector<update::GitHubRelease> list;
    // An empty string and no value differ: the first is a package found with nothing between
    // prefix and suffix, the second is no package at all.
    std::optional<std::string> want;
  } rows[] = {
      {"package and checksum",
       {rel("windows-v1.2.3", {"TallyFox.Menubar_1.2.3" + msi, "TallyFox.Menubar_1.2.3" + msi + ".sha256"})},
       "1.2.3"},
      {"no checksum, older one below",
       {rel("windows-v1.3.0", {"TallyFox.Menubar_1.3.0" + msi}),
        rel("windows-v1.2.0", {"TallyFox.Menubar_1.2.0" + msi, "TallyFox.Menubar_1.2.0" + msi + ".sha256"})},
       "1.2.0"},
      {"only the second package has a checksum",
       {rel("windows-v1.4.0", {"TallyFox.Menubar_1.4.0" + msi, "TallyFox.Menubar_1.4.1" + msi,
                               "TallyFox.Menubar_1.4.1" + msi + ".sha256"})},
       std::nullopt},
      {"version from the name, not the tag",
       {rel("windows-v9.9.9", {"TallyFox.Menubar_1.2.3" + msi, "TallyFox.Menubar_1.2.3" + msi + ".sha256"})},
       "1.2.3"},
      {"exactly 31 bytes",
       {rel("windows-v", {"TallyFox.Menubar_" + msi, "TallyFox.Menubar_" + msi + ".sha256"})},
       ""},
      {"letter case differs",
       {rel("windows-v1.0.0", {"tallyfox.menubar_1.0.0" + msi, "tallyfox.menubar_1.0.0" + msi + ".sha256"})},
       std::nullopt},
      {"cli tag only", {rel("v1.0.0", {})}, std::nullopt},
      {"empty list", {}, std::nullopt},
  };
  // A package counts only with a matching ".sha256" beside it, or the search moves to the next
  // release. Within a release the first package decides: 1.4.0 lacks a checksum, so 1.4.1 is not
  // taken in its place. The 31-byte row is the 17-byte prefix plus the 14-byte suffix, which
  // leaves an empty version.
  for (const auto& r : rows) EXPECT_EQ(update::latest_app_from_releases(r.list, w), r.want) << r.name;
}

TEST(ReleaseSelection, LinuxRowTakesItsOwnTagAndPackage) {
  const auto& l = update::linux_names();
  // Built from the name table instead of a literal, so the test follows a change of the package
  // name.
  std::string pkg = l.package_prefix + "2.0.1" + l.package_suffix;
  std::vector<update::GitHubRelease> list = {
      rel("windows-v3.0.0",
          {"TallyFox.Menubar_3.0.0_x64_en-US.msi", "TallyFox.Menubar_3.0.0_x64_en-US.msi.sha256"}),
      rel("linux-v2.0.1", {pkg, pkg + ".sha256"})};
  // The Windows release comes first in the list, so the Linux lookup has to pass over it; the same
  // list gives Windows its own 3.0.0.
  EXPECT_EQ(update::latest_app_from_releases(list, l), "2.0.1");
  EXPECT_EQ(update::latest_app_from_releases(list, update::windows_names()), "3.0.0");
}

TEST(ReleaseSelection, CliVersionFromFirstVTag) {
  struct Row {
    std::vector<update::GitHubRelease> list;
    std::optional<std::string> want;
  } rows[] = {{{rel("windows-v1.0", {}), rel("vv1.0", {})}, "1.0"},
              {{rel("v", {})}, ""},
              {{rel("", {}), rel("v0.9.30", {}), rel("v0.9.29", {})}, "0.9.30"},
              {{rel("linux-v1.0", {})}, std::nullopt}};
  // The tag must begin with "v", which rules out the platform tags. All leading v's are removed,
  // so "vv1.0" gives "1.0" and "v" gives an empty version. List order decides between 0.9.30 and
  // 0.9.29; they are not compared.
  for (const auto& r : rows) EXPECT_EQ(update::latest_cli_from_releases(r.list), r.want);
}

TEST(ReleaseParsing, UnexpectedShapesAreRefused) {
  struct Row {
    const char* body;
    bool ok;
  } rows[] = {
      {R"([])", true},
      {R"([{"tag_name":"v1","other":1}])", true},
      {R"([{"tag_name":"v1","assets":[{"name":"a","size":3}]}])", true},
      {R"([{"name":"x"}])", false},
      {R"([{"tag_name":5}])", false},
      {R"([{"tag_name":"v1","assets":null}])", false},
      {R"([{"tag_name":"v1","assets":{}}])", false},
      {R"([{"tag_name":"v1","assets":[{"size":1}]}])", false},
      {R"([{"tag_name":"v1","tag_name":"v2"}])", false},
      {R"({"tag_name":"v1"})", false},
      {R"([] x)", false},
      {"", false},
  };
  // Unknown members are ignored and assets may be absent, but a member that is read must have the
  // right type and appear once. One bad release refuses the whole list.
  for (const auto& r : rows) {
    auto got = update::parse_releases(r.body);
    EXPECT_EQ(got.ok(), r.ok) << r.body;
    if (!got) {
      // All the refusals share one text, so the caller can't tell a bad type from broken JSON by
      // the message.
      EXPECT_EQ(got.error(), "GitHub returned unexpected JSON");
    }
  }
}

// ---- route ----

TEST(UpdateRoute, PackageManagedTarballAndManual) {
  // The starting point meets the conditions for one-click. The rows below copy it and change one
  // fact, so a different route can be put down to that fact.
  update::RouteFacts tarball{.executable = "/home/u/apps/tallyfox/tallyfox-menubar",
                             .key_usable = true,
                             .folder_is_package = true,
                             .folder_writable = true};
  struct Row {
    const char* name;
    update::RouteFacts facts;
    InstallRoute want;
  } rows[] = {
      {"tarball with key", tarball, InstallRoute::oneClick},
      {"flatpak",
       [&] {
         auto f = tarball;
         f.flatpak = true;
         return f;
       }(),
       InstallRoute::store},
      {"snap",
       [&] {
         auto f = tarball;
         f.snap = true;
         return f;
       }(),
       InstallRoute::store},
      {"deb under /usr",
       [&] {
         auto f = tarball;
         // Set on a copy that is otherwise fit for one-click, so the location alone hands the
         // update to the package manager.
         f.executable = "/usr/bin/tallyfox-menubar";
         return f;
       }(),
       InstallRoute::store},
      {"under /opt",
       [&] {
         auto f = tarball;
         f.executable = "/opt/tallyfox/tallyfox-menubar";
         return f;
       }(),
       InstallRoute::store},
      {"/usrlocal is not /usr",
       [&] {
         auto f = tarball;
         // Shares its first letters with /usr but is another folder: the test has to end at a path
         // separator, not at a matching prefix.
         f.executable = "/usrx/tallyfox";
         return f;
       }(),
       InstallRoute::oneClick},
      {"no key",
       [&] {
         auto f = tarball;
         // Without a usable key the package can't be verified, so a folder that could be swapped
         // still gets the manual route.
         f.key_usable = false;
         return f;
       }(),
       InstallRoute::manual},
      {"folder holds more than the package",
       [&] {
         auto f = tarball;
         f.folder_is_package = false;
         return f;
       }(),
       InstallRoute::manual},
      {"read-only",
       [&] {
         auto f = tarball;
         f.folder_writable = false;
         return f;
       }(),
       InstallRoute::manual},
  };
  for (const auto& r : rows) EXPECT_EQ(update::choose_route(r.facts), r.want) << r.name;
}

TEST(UpdateRoute, TheInstallListNamesRelativePathsAndTheFoldersAboveThem) {
  using Set = std::set<std::string>;
  struct Row {
    const char* name;
    std::string text;
    // Folders carry a final "/", which keeps them apart from files. Parents that the text only
    // implies are in the set too, such as "share/" and "share/locale/" for the one JSON file.
    std::optional<Set> want;
  } rows[] = {
      {"files and a folder", "tallyfox-menubar\nshare/locale/zh.json\nplugins/\n",
       Set{"tallyfox-menubar", "share/", "share/locale/", "share/locale/zh.json", "plugins/"}},
      {"no final line feed, blank lines", "\na\n\nb", Set{"a", "b"}},
      {"empty", "", std::nullopt},
      {"only blank lines", "\n\n", std::nullopt},
      {"absolute", "a\n/etc/passwd\n", std::nullopt},
      {"dot dot", "a/../b\n", std::nullopt},
      {"dot", "./a\n", std::nullopt},
      {"empty part", "a//b\n", std::nullopt},
      {"carriage return", "a\r\n", std::nullopt},
      {"NUL", std::string("a\0b\n", 4), std::nullopt},
      {"over the cap", std::string(update::kInstallListCap, 'a') + "\n", std::nullopt},
  };
  // One bad line refuses the whole list. The NUL row passes its length of 4, because a plain
  // literal would end at the NUL. The cap row is one byte too long through its line feed.
  for (const auto& r : rows) EXPECT_EQ(update::parse_install_list(r.text), r.want) << r.name;
  // A list written out and read back gains the folder "d/", which the writer was not given.
  EXPECT_EQ(update::parse_install_list(update::install_list_text({"x", "d/y"})), (Set{"x", "d/", "d/y"}));
}

// The swap exchanges the whole folder, so only a folder holding nothing but its package may take
// the one-click route.
TEST(UpdateRoute, OnlyAFolderHoldingJustItsListIsOneClick) {
  namespace fs = std::filesystem;
  const std::string list = update::install_list_text({"tallyfox-menubar", "share/version.txt", "plugins/"});
  struct Row {
    const char* name;
    std::vector<std::string> files;  // a "/" at the end makes a folder
    // No value means no marker file at all, as opposed to an empty one.
    std::optional<std::string> marker;
    std::string link;  // a symbolic link of this name, when set
    bool one_click;
  } rows[] = {
      {"exactly the list", {"tallyfox-menubar", "share/", "share/version.txt", "plugins/"}, list, "", true},
      {"part of the list", {"tallyfox-menubar", "share/"}, list, "", true},
      {"a user file at the top", {"tallyfox-menubar", "share/version.txt", "thesis.odt"}, list, "", false},
      {"a user file in a folder the package made",
       {"tallyfox-menubar", "share/version.txt", "share/holiday.jpg"},
       list,
       "",
       false},
      {"a user folder", {"tallyfox-menubar", "photos/"}, list, "", false},
      {"a folder where the list has a file", {"tallyfox-menubar/"}, list, "", false},
      {"a file where the list has a folder", {"tallyfox-menubar", "plugins"}, list, "", false},
      {"a link", {"tallyfox-menubar"}, list, "share", false},
      {"a marker without a list", {"tallyfox-menubar"}, "", "", false},
      {"a marker with a broken list", {"tallyfox-menubar"}, "tallyfox-menubar\n../x\n", "", false},
      {"no marker", {"tallyfox-menubar"}, std::nullopt, "", false},
  };
  for (const auto& r : rows) {
    testsupport::TempDir dir("route");
    for (const auto& f : r.files) {
      if (f.back() == '/') {
        fs::create_directories(dir.path() / f);
      } else {
        // An output stream does not create folders, so those above the file have to exist first.
        fs::create_directories((dir.path() / f).parent_path());
        std::ofstream(dir.path() / f) << "x";
      }
    }
    // The marker sits in the inspected folder without being named in its own list, so the check
    // has to tolerate it.
    if (r.marker) std::ofstream(dir.path() / update::kTarballMarker) << *r.marker;
    // The name "share" is in the list, yet the link is refused: a link to a folder does not count
    // as the folder the package made.
    if (!r.link.empty()) fs::create_directory_symlink("/tmp", dir.path() / r.link);
    // The other facts are favourable, so the result of the folder check alone decides between
    // one-click and manual.
    update::RouteFacts facts{.executable = dir.path() / "tallyfox-menubar",
                             .key_usable = true,
                             .folder_is_package = update::folder_holds_only_package(dir.path()).ok(),
                             .folder_writable = true};
    EXPECT_EQ(update::choose_route(facts), r.one_click ? InstallRoute::oneClick : InstallRoute::manual)
        << r.name;
  }
  // The message names the folder and the stray entry, so a person can see what to move away.
  testsupport::TempDir dir("route");
  std::ofstream(dir.path() / update::kTarballMarker) << list;
  std::ofstream(dir.path() / "thesis.odt") << "x";
  EXPECT_EQ(update::folder_holds_only_package(dir.path()).error(),
            dir.path().string() + " holds thesis.odt, which did not come with TallyFox.");
}

TEST(UpdateRoute, BlankOrMalformedKeyIsNoKey) {
  // Text of the wrong form counts the same as a blank key, which by the route table above leads to
  // manual updates.
  for (const char* key : {"", "   \t", "not a key", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldR"})
    EXPECT_FALSE(update::probe_route_facts(key).key_usable) << key;
}

}  // namespace
