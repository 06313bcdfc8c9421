#pragma once
// A private D-Bus session bus for a test process, with no activatable services unless a test
// starts them itself. DBUS_SESSION_BUS_ADDRESS points at it while it lives.
//
// GLib keeps one session-bus connection per process and by default ends the process when that
// connection closes, so the bus is claimed here with exit-on-close turned off: stopping the daemon
// at the end must not end the test run.
#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Starts `argv` with extra environment entries and stdin fed from `input`; returns its pid.
inline pid_t start_process(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra,
                           const std::string& input = {}, int* stdout_fd = nullptr) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    for (const auto& e : env_extra) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  if (stdout_fd)
    *stdout_fd = out[0];
  else
    ::close(out[0]);
  return pid;
}

inline void stop_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "services");
    auto config = dir / "bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:tmpdir="
        << dir.string() << "</listen><servicedir>" << (dir / "services").string()
        << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    int out = -1;
    pid_ = start_process({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
                         {}, {}, &out);
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    if (line.empty()) throw std::runtime_error("dbus-daemon did not start");
    address_ = line;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    GError* err = nullptr;
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!connection_) throw std::runtime_error(err ? err->message : "no session bus");
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
  }
  ~PrivateBus() { stop_process(pid_); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  GDBusConnection* connection() const { return connection_; }

  bool name_has_owner(const char* name) const {
    GVariant* r = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
  }

  // Waits up to `limit` for a name to appear.
  bool wait_for_name(const char* name, std::chrono::seconds limit = std::chrono::seconds{10}) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (name_has_owner(name)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  std::string address_;
  GDBusConnection* connection_ = nullptr;  // the process's shared session bus; kept to the end
};

// The one private bus of this test process (GLib and libsecret keep the first session bus they
// meet for the life of the process). Started on first use, stopped when the process ends.
inline PrivateBus& shared_private_bus() {
  struct Holder {
    std::filesystem::path dir;
    std::unique_ptr<PrivateBus> bus;
    Holder() {
      std::string pattern = (std::filesystem::temp_directory_path() / "tallyfox-bus-XXXXXX").string();
      std::vector<char> buf(pattern.begin(), pattern.end());
      buf.push_back('\0');
      dir = ::mkdtemp(buf.data());
      bus = std::make_unique<PrivateBus>(dir);
    }
    ~Holder() {
      bus.reset();
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  };
  static Holder holder;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", holder.bus->address().c_str(), 1);
  return *holder.bus;
}

}  // namespace testsupport
