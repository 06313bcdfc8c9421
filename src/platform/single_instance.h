#pragma once
// One instance per user: the first start holds a lock file and listens on a Unix socket beside
// it; a later start hands its working directory and arguments over that socket and ends.
// A crashed first instance leaves nothing behind that blocks the next start: the kernel drops
// the lock with the process, and the next first instance replaces the old socket file. Neither
// does what another user's run left in our folder (`sudo -E`): once no process holds its lock,
// its lock and socket files are replaced. While one does, that run is still going, and this start
// can neither hand over to it nor start beside it.
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/result.h"

namespace platform {

struct InstanceMessage {
  std::string cwd;
  std::vector<std::string> args;
  // What the launcher gave the later start so that the window it brings up may take the focus:
  // DESKTOP_STARTUP_ID (X11) and XDG_ACTIVATION_TOKEN (Wayland); empty when it gave none.
  std::string startup_id;
  std::string activation_token;
};

// Largest hand-over accepted; a bigger one is dropped unread.
inline constexpr std::size_t kInstanceMessageCap = 64 * 1024;
// Longest startup id or activation token passed on; a longer one is left out.
inline constexpr std::size_t kActivationIdCap = 1024;

// The first instance's hold on the lock and the socket.
class InstanceHold {
 public:
  InstanceHold(int lock_fd, int socket_fd, std::filesystem::path lock_path,
               std::filesystem::path socket_path);
  ~InstanceHold();
  InstanceHold(const InstanceHold&) = delete;
  InstanceHold& operator=(const InstanceHold&) = delete;

  // Accepts hand-overs on a thread of its own; `handler` runs on that thread, once per
  // second start, after the second start has been answered.
  void listen(std::function<void(InstanceMessage)> handler);

 private:
  void serve();
  int lock_fd_;
  int socket_fd_;
  std::filesystem::path lock_path_;
  std::filesystem::path socket_path_;
  std::pair<dev_t, ino_t> socket_file_{};  // the socket file bound, to remove only that one
  std::function<void(InstanceMessage)> handler_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

// What a claim found.
struct InstanceClaim {
  // Set: this is the first instance.
  std::unique_ptr<InstanceHold> hold;
  // Set: an instance of this other user holds the lock here (their `sudo -E` run in our folder);
  // it takes no hand-over from us and must not get a second copy beside it.
  std::optional<uid_t> held_by;
};

// Claims the instance named `name` in `folder`. A hold: this is the first instance. `held_by`:
// another user's instance runs here, told at once by the lock's holder or the socket's listener.
// Neither: the message went to the running instance, or could not be delivered in time; either
// way this start should end with code 0. An error: the facility cannot work here.
runtime::Result<InstanceClaim> claim_instance(const std::filesystem::path& folder, const std::string& name,
                                              const InstanceMessage& message);

// Hands the message to an instance of this user's running in `folder`, making and taking nothing
// there: for a start that may ask a running instance but never become one. False when none runs,
// the one there is another user's, or it could not be reached in time.
bool hand_over_to_running(const std::filesystem::path& folder, const std::string& name,
                          const InstanceMessage& message);

}  // namespace platform
