// The settings writers on a disk that refuses them: a full one and a read-only one, a small tmpfs
// mounted as the config folder. Each failure must name the file, the step and the system's reason,
// because that text is what the settings window shows; and the document must stay as it was.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "dock/prefs.h"
#include "settings/config.h"
#include "settings/prefs.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_text;
using testsupport::TempHome;
using testsupport::write_text;

// A 64 KiB tmpfs over the config folder, detached at the end. Mounting needs root (CI runs these
// tests as root); elsewhere the test is skipped.
class SmallDisk {
 public:
  explicit SmallDisk(fs::path at) : at_(std::move(at)) {
    fs::create_directories(at_);
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0)
      mounted_ = true;
    else
      why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Writes one file until the disk has no room left.
  void fill() {
    std::ofstream out(at_ / "ballast", std::ios::binary);
    std::string block(4096, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }
  bool make_read_only() {
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

struct Writer {
  const char* file;
  std::function<std::string()> write;  // the error text, empty when the write succeeded
};

template <typename R>
std::string error_of(const R& r) {
  return r.ok() ? std::string() : r.error();
}

const Writer kWriters[] = {
    {"windows-settings.json",
     [] {
       return error_of(settings::patch_windows_settings(settings::Value{{"accent", "pink"}}));
     }},
    {"config.json", [] { return error_of(settings::save_currency_config("EUR", "\xE2\x82\xAC")); }},
    {"windows-dock.json", [] { return error_of(dock::store_dock_enabled(true)); }},
};

constexpr const char* kBefore = R"({"accent":"blue"})";

TEST(SettingsOnARefusingDisk, AFullDiskIsNamedWithTheFileAndTheSystemReason) {
  TempHome home;
  SmallDisk disk(home.config_dir());
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs as the config folder: " << disk.why();
  for (const auto& w : kWriters) write_text(home.config_dir() / w.file, kBefore);
  disk.fill();
  for (const auto& w : kWriters) {
    const auto path = home.config_dir() / w.file;
    EXPECT_EQ(w.write(), "cannot write " + path.string() + ": No space left on device") << w.file;
    EXPECT_EQ(read_text(path), kBefore) << w.file;
  }
}

TEST(SettingsOnARefusingDisk, AReadOnlyFolderNamesTheLockFileAndTheSystemReason) {
  TempHome home;
  SmallDisk disk(home.config_dir());
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs as the config folder: " << disk.why();
  for (const auto& w : kWriters) write_text(home.config_dir() / w.file, kBefore);
  ASSERT_TRUE(disk.make_read_only()) << std::strerror(errno);
  const auto dir = home.config_dir().string();
  const std::pair<const char*, std::string> expected[] = {
      {"windows-settings.json",
       "cannot create the lock file " + dir + "/.windows-settings.json.lock: Read-only file system"},
      {"config.json", "failed to open config lock " + dir + "/.config.lock: Read-only file system"},
      {"windows-dock.json",
       "cannot create the lock file " + dir + "/.windows-dock.json.lock: Read-only file system"},
  };
  for (std::size_t i = 0; i < std::size(kWriters); ++i) {
    EXPECT_EQ(kWriters[i].write(), expected[i].second) << kWriters[i].file;
    EXPECT_EQ(read_text(home.config_dir() / kWriters[i].file), kBefore) << kWriters[i].file;
  }
}

}  // namespace
