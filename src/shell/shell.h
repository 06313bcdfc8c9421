#pragma once
// The desktop shell as the rest of the program sees it: a page's calls, events to pages,
// windows by label, posting work to the main thread, exit, and the state registry.
// One backend implements it (shell/gtk); tests may install their own.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.h"

namespace shell {

using Json = nlohmann::json;

// Answers one call exactly once, from any thread. Dropping an unanswered responder rejects the
// call, so a page never waits forever on a body that lost its answer.
class Responder {
 public:
  using Deliver = std::function<void(bool ok, Json value)>;
  Responder() = default;
  explicit Responder(Deliver deliver);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(Json value);
  void reject(const std::string& text);
  bool answered() const;

 private:
  struct State {
    Deliver deliver;
    std::atomic<bool> answered{false};
  };
  void answer(bool ok, Json value);
  std::shared_ptr<State> state_;
};

// One call from a page.
struct Call {
  std::string name;
  Json args = Json::object();
  bool raw_payload = false;  // a byte payload instead of JSON arguments
  std::string window;        // label of the calling window
  Responder responder;
};

struct WindowSpec {
  std::string label;
  std::string url = "index.html";
  std::string title = "TallyFox";
  int width = 800;
  int height = 600;
  bool resizable = true;
  bool focus = true;
  bool transparent = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool center = false;  // centred on the screen when created
};

// An exit request as the app's exit rule sees it.
struct ExitRequest {
  std::optional<int> code;  // none: the last window closed
  bool prevent = false;     // set by the handler to refuse the exit
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The seam. Every method may be called from the main thread; post_to_main, emit and
// request_exit from any thread.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void post_to_main(std::function<void()> fn) = 0;
  // Sends an event to every window, or to the one with `only_label`.
  virtual void emit(const std::string& event, const Json& payload,
                    const std::optional<std::string>& only_label) = 0;
  virtual runtime::Status create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(const std::string& label) = 0;
  virtual runtime::Status show_window(const std::string& label) = 0;
  virtual runtime::Status hide_window(const std::string& label) = 0;
  virtual runtime::Status focus_window(const std::string& label) = 0;
  virtual runtime::Status destroy_window(const std::string& label) = 0;
  virtual runtime::Status set_window_title(const std::string& label, const std::string& title) = 0;
  virtual runtime::Status move_window(const std::string& label, Rect frame) = 0;
  virtual bool is_window_visible(const std::string& label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  // Asks the loop to exit with a code; the app's exit rule sees the request first.
  virtual void request_exit(int code) = 0;
  // Opens an address with the desktop's handler (http, https, mailto, tel only).
  virtual runtime::Status open_url(const std::string& url) = 0;

  // The desktop's folder chooser, main thread only. `done` receives the chosen folder's path, or
  // nothing when the person cancelled or chose something that is not a local folder.
  virtual void pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) {
    (void)title;
    done(std::nullopt);
  }
};

void install(Backend* backend);
Backend* backend();

// Conveniences over the installed backend; each does nothing when none is installed.
void post_to_main(std::function<void()> fn);
void emit(const std::string& event, const Json& payload);
void emit_to(const std::string& label, const std::string& event, const Json& payload);
void request_exit(int code);

// State registry: the first value registered for a type stays.
void manage_erased(std::type_index type, std::shared_ptr<void> value);
std::shared_ptr<void> state_erased(std::type_index type);

template <class T>
void manage(std::shared_ptr<T> value) {
  manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
}
template <class T>
std::shared_ptr<T> state() {
  return std::static_pointer_cast<T>(state_erased(typeid(T)));
}

}  // namespace shell
