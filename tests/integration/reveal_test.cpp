// Revealing an export: the file manager on the session bus is asked to show the file; when none
// answers, or it answers with an error, the folder is opened with the desktop's handler.
#include "platform/reveal.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/private_bus.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;

// serve() requests this name and the constructor waits for it, so both must use the same constant.
constexpr const char* kName = "org.freedesktop.FileManager1";
// The argument types here, an array of strings and then a string, are what on_call unpacks with
// "(^a&s&s)"; change the two together.
constexpr const char* kInterface = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" name="URIs" direction="in"/>
    <arg type="s" name="StartupId" direction="in"/></method>
</interface></node>)";

// A file manager on its own connection and thread, recording what it was asked to show.
class FakeFileManager {
 public:
  // The thread starts in the body, not in the initializer list, because serve() uses loop_, mutex_
  // and calls_, which are declared after thread_ and so are constructed later.
  FakeFileManager(testsupport::PrivateBus& bus, bool refuse) : refuse_(refuse) {
    thread_ = std::thread([this, &bus] { serve(bus); });
    if (!bus.wait_for_name(kName)) throw std::runtime_error("the fake file manager did not take its name");
  }
  // The bus name is taken before loop_ is set, so a short-lived fake can get here while the
  // pointer is still null; hence the spin.
  ~FakeFileManager() {
    while (!loop_.load()) std::this_thread::yield();
    g_main_loop_quit(loop_.load());
    // serve() and on_call use this object's members, so the thread has to end before they are
    // destroyed.
    thread_.join();
  }
  // Returns a copy made under the lock, since on_call appends from the service thread.
  std::vector<std::pair<std::vector<std::string>, std::string>> calls() {
    std::lock_guard g(mutex_);
    return calls_;
  }

 private:
  void serve(testsupport::PrivateBus& bus) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers method calls to the context that is the thread default at registration, so
    // this must come before the object is registered for on_call to run in this thread's loop.
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = bus.connect();
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
    // Registered before the name is requested, so a client that sees the name also finds the
    // object. A call that arrives before the loop runs waits in the context.
    guint object = g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                                     node->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kName, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    loop_.store(loop);
    g_main_loop_run(loop);
    g_dbus_connection_unregister_object(connection, object);
    // Closing the connection makes the bus release the name, so a later case that needs no file
    // manager finds none.
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeFileManager*>(self_ptr);
    const gchar** uris = nullptr;
    const gchar* startup = nullptr;
    // "^a&s" allocates only the array; the strings still belong to parameters. That is why they
    // are copied into list and the array is freed with g_free, not g_strfreev.
    g_variant_get(parameters, "(^a&s&s)", &uris, &startup);
    {
      // The call is recorded before any reply is sent, refusals included, so once the caller has
      // its answer, calls() already shows the request.
      std::lock_guard g(self->mutex_);
      std::vector<std::string> list;
      for (auto** u = uris; u && *u; ++u) list.emplace_back(*u);
      self->calls_.emplace_back(list, startup ? startup : "");
    }
    g_free(uris);
    if (self->refuse_ || std::string(method) != "ShowItems")
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "no window");
    else
      g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  bool refuse_;
  std::thread thread_;
  std::atomic<GMainLoop*> loop_{nullptr};
  std::mutex mutex_;
  std::vector<std::pair<std::vector<std::string>, std::string>> calls_;
};

// Makes a recording program the desktop's handler for folders; returns the file it writes the
// address it was given to.
fs::path install_folder_handler(const fs::path& home) {
  fs::path record = home / "opened.txt";
  fs::path script = home / "bin" / "fake-files";
  fs::create_directories(script.parent_path());
  // The script writes to a ".part" file and renames it, so whoever sees opened.txt reads the whole
  // address. printf '%s' adds no newline, which keeps exact comparison possible. The temporary
  // stream closes at the end of the statement, before the script can be run.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << ".part'\nmv '"
                        << record.string() << ".part' '" << record.string() << "'\n";
  ::chmod(script.c_str(), 0755);
  fs::path apps = home / ".local" / "share" / "applications";
  fs::create_directories(apps);
  std::ofstream(apps / "fake-files.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake Files\nExec=" << script.string()
      << " %u\nMimeType=inode/directory;\n";
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config" / "mimeapps.list")
      << "[Default Applications]\ninode/directory=fake-files.desktop\n";
  return record;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Reveal, AsksTheFileManagerToShowTheFile) {
  auto& bus = testsupport::shared_private_bus();
  testsupport::TempDir dir("reveal");
  // The name exercises the escaping: the space becomes %20, each é its two UTF-8 bytes %C3%A9, and
  // # becomes %23, while the slashes stay.
  fs::path file = dir.path() / "My Exports" / "résumé #1.csv";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "a,b\n";
  // Installed here too, so that an unwanted fallback would have a handler to leave its record.
  auto record = install_folder_handler(fs::path(std::getenv("HOME")));

  FakeFileManager manager(bus, false);
  ASSERT_TRUE(platform::reveal_in_file_manager(file).ok());
  auto calls = manager.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, std::vector<std::string>{"file://" + dir.path().string() +
                                                     "/My%20Exports/r%C3%A9sum%C3%A9%20%231.csv"});
  EXPECT_EQ(calls[0].second, "");
  EXPECT_FALSE(fs::exists(record));  // the folder was not opened as well
}

// With no file manager on the bus, or one that refuses, the folder opens instead.
TEST(Reveal, OpensTheFolderWhenNoFileManagerShowsIt) {
  auto& bus = testsupport::shared_private_bus();
  auto record = install_folder_handler(fs::path(std::getenv("HOME")));
  testsupport::TempDir dir("reveal");
  fs::path folder = dir.path() / "My Exports";
  fs::create_directories(folder);
  const std::string folder_uri = "file://" + folder.string() + "/";
  for (bool refusing_manager : {false, true}) {
    SCOPED_TRACE(refusing_manager ? "a file manager that refuses" : "no file manager");
    // Both passes share one record file; a leftover from the first would satisfy the second's wait
    // at once.
    fs::remove(record);
    // Lives for one pass only, and stays empty in the first, where nothing owns the name.
    std::optional<FakeFileManager> manager;
    if (refusing_manager) manager.emplace(bus, true);
    // usage.csv is never created; only its folder exists, and the call must still succeed.
    ASSERT_TRUE(platform::reveal_in_file_manager(folder / "usage.csv").ok());
    // Shows that the refusing manager really was asked, so the folder opened because of its error
    // and not because it was missed.
    if (manager) {
      EXPECT_EQ(manager->calls().size(), 1u);
    }
    // The handler runs as a separate process and may write its record after the call has returned.
    ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(record); }, std::chrono::seconds{60}));
    std::string opened = read_all(record);
    // The handler is given the folder, as a path or as its address.
    EXPECT_TRUE(opened == folder.string() || opened == folder_uri || opened + "/" == folder_uri) << opened;
  }
}

}  // namespace
