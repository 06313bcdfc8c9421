#pragma once
// The desktop shell as the rest of the program sees it: a page's calls, events to pages,
// windows by label, posting work to the main thread, exit, and the state registry.
// One backend implements it (shell/gtk); tests may install their own.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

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
  // Cut to the outlines its view reports (set_visible_parts): without a compositor such a view
  // draws in software from the start.
  bool cut = false;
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

// ---- tray and screen types ----
// An RGBA image, rows top to bottom, not premultiplied.
struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

// One entry of a tray menu; a separator has no id.
struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  bool checkable = false;
  bool checked = false;
  bool separator = false;
  std::vector<MenuItem> submenu;  // not empty: this entry opens these
};

struct TrayIconSpec {
  std::string id;
  Image image;
  std::string tooltip;
  bool visible = true;
};

// A monitor in physical pixels, with its work area (the part no panel covers).
struct Monitor {
  Rect frame;
  Rect work;
  double scale = 1.0;
  std::optional<std::string> name;  // the output's name, as the display server calls it
  bool primary = false;
};

// What a launcher gave a later start of the program so that the window it brings up may take the
// focus: the startup notification id (X11) and the activation token (Wayland); empty when none.
struct Activation {
  std::string startup_id;
  std::string activation_token;
  bool empty() const { return startup_id.empty() && activation_token.empty(); }
};

// X11 lets a client read the pointer anywhere on the screen; under XWayland only over X windows,
// and on Wayland not at all.
enum class DisplayKind { X11, XWayland, Wayland, Other };

struct TrayClick {
  std::string icon_id;
  int x = 0, y = 0;  // physical screen pixels of the click, 0 when unknown
};

// The texts a backend hands a page: a call's reply and an event. Objects go out with their keys
// sorted (nlohmann's own order), whatever order a body built them in; text that is not UTF-8 is
// replaced rather than failing the message.
std::string reply_text(std::int64_t id, bool ok, const Json& value);
std::string event_text(const std::string& event, const Json& payload);

// The seam. A backend answers its calls on its main thread; post_to_main, emit and request_exit
// also from any thread. What shell::backend() hands out may be called from any thread: calls
// from other threads become requests to the main thread.
class Backend {
 public:
  virtual ~Backend() = default;
  // A backend without a loop of its own runs every call where it is made.
  virtual bool is_main_thread() { return true; }
  // Queues fn for the main thread. Once the loop has ended, fn is dropped unrun.
  virtual void post_to_main(std::function<void()> fn) = 0;
  // Sends an event to every window, or to the one with `only_label`.
  virtual void emit(const std::string& event, const Json& payload,
                    const std::optional<std::string>& only_label) = 0;
  virtual runtime::Status create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(const std::string& label) = 0;
  virtual runtime::Status show_window(const std::string& label) = 0;
  virtual runtime::Status hide_window(const std::string& label) = 0;
  // Raises the window and asks for the focus as the user's own request.
  virtual runtime::Status focus_window(const std::string& label) = 0;
  // focus_window on behalf of a launcher's request that carried an Activation.
  virtual runtime::Status activate_window(const std::string& label, const Activation& activation) {
    (void)activation;
    return focus_window(label);
  }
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

  // ---- tray icons, their shared menu, and screen queries ----
  // Defaults answer "not available", so a backend without a tray still works.
  virtual runtime::Status create_tray_icon(const TrayIconSpec&) {
    return runtime::fail("no tray on this desktop");
  }
  virtual bool has_tray_icon(const std::string&) { return false; }
  // One menu shared by every tray icon; item ids are what menu listeners receive.
  virtual runtime::Status set_tray_menu(const std::vector<MenuItem>&) {
    return runtime::fail("no tray on this desktop");
  }
  virtual runtime::Status set_tray_image(const std::string&, const Image&) {
    return runtime::fail("no tray on this desktop");
  }
  virtual runtime::Status set_tray_tooltip(const std::string&, const std::string&) {
    return runtime::fail("no tray on this desktop");
  }
  virtual runtime::Status set_tray_visible(const std::string&, bool) {
    return runtime::fail("no tray on this desktop");
  }
  virtual runtime::Status set_menu_item_text(const std::string&, const std::string&) {
    return runtime::fail("no menu item");
  }
  virtual runtime::Status set_menu_item_checked(const std::string&, bool) {
    return runtime::fail("no menu item");
  }
  // Edge length of a small tray icon in physical pixels.
  virtual int small_icon_size() { return 16; }
  virtual std::optional<std::pair<double, double>> cursor_position() { return std::nullopt; }
  virtual std::optional<Monitor> monitor_at(int, int) { return std::nullopt; }
  virtual std::optional<Monitor> window_monitor(const std::string&) { return std::nullopt; }
  virtual runtime::Status unminimize_window(const std::string&) { return {}; }
  // Whether a compositor draws see-through windows; without one their clear parts show black.
  virtual bool screen_composited() { return true; }

  // ---- what the dock needs: input passing through, a context menu, every monitor ----
  // With `ignore`, pointer input passes through the window to whatever lies below.
  virtual runtime::Status set_click_through(const std::string&, bool) {
    return runtime::fail("click-through is not available");
  }
  // Pops a menu up over the window at the pointer; its clicks go to the menu listeners.
  virtual runtime::Status popup_menu(const std::string&, const std::vector<MenuItem>&) {
    return runtime::fail("menus are not available");
  }
  // Every monitor in device pixels (GDK units times the monitor's integer scale).
  virtual std::vector<Monitor> monitors() { return {}; }
  // Moves and sizes the window to a rectangle in device pixels; the app, not the user, sizes it.
  virtual runtime::Status place_window(const std::string& label, Rect device) {
    return move_window(label, device);
  }
  // The parts of a see-through window that are drawn, in device pixels from its top-left corner.
  // While no compositor runs, the window is cut to them (its clear rest would show black); an
  // empty list cuts nothing.
  virtual runtime::Status set_visible_parts(const std::string&, const std::vector<Rect>&) { return {}; }
  // Whether such a window shows of its visible parts only what its view has painted at each
  // frame: then the caller may give all it lays out at once, drawn or not.
  virtual bool cut_follows_paint() { return false; }
  // Such a window is about to move while its view draws what it shows anew for the new place:
  // until the view has, the window shows its last picture where it is on screen.
  virtual runtime::Status hold_picture(const std::string&) { return {}; }
  // Only these parts take pointer input; the rest passes through to what lies below.
  virtual runtime::Status set_input_parts(const std::string&, const std::vector<Rect>&) {
    return runtime::fail("input shapes are not available");
  }
  // Which display server the windows live on.
  virtual DisplayKind display_kind() { return DisplayKind::Other; }
  // emit() that says whether the event could be delivered.
  virtual runtime::Status try_emit(const std::string& event, const Json& payload,
                                   const std::optional<std::string>& only_label) {
    emit(event, payload, only_label);
    return {};
  }
};

void install(Backend* backend);
// The installed backend behind a front that takes calls from any thread, or null.
Backend* backend();

// Runs fn on the main thread and returns its answer: at once when called there, else posted and
// waited for with no lock held. `gone` answers when no backend is installed or its loop ended
// before fn ran.
template <class T>
T on_main_and_wait(std::function<T()> fn, T gone);

// Conveniences over the installed backend; each does nothing when none is installed.
void post_to_main(std::function<void()> fn);
void emit(const std::string& event, const Json& payload);
void emit_to(const std::string& label, const std::string& event, const Json& payload);
void request_exit(int code);

// Menu events of every menu go to every listener; each ignores ids that are not its own.
// Tray icon clicks (left button, released) go to the tray listeners.
void add_menu_listener(std::function<void(const std::string& item_id)> listener);
void dispatch_menu_event(const std::string& item_id);
void add_tray_click_listener(std::function<void(const TrayClick&)> listener);
void dispatch_tray_click(const TrayClick& click);

// State registry: the first value registered for a type stays.
void manage_erased(std::type_index type, std::shared_ptr<void> value);
std::shared_ptr<void> state_erased(std::type_index type);

namespace detail {
Backend* installed();  // the backend itself, without the front
}  // namespace detail

template <class T>
T on_main_and_wait(std::function<T()> fn, T gone) {
  Backend* b = detail::installed();
  if (!b) return gone;
  if (b->is_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // Only the posted closure holds the promise, so a loop that drops it unrun breaks the promise
  // and the wait ends.
  b->post_to_main([promise = std::move(promise), fn = std::move(fn), gone]() mutable {
    try {
      promise->set_value(fn());
    } catch (...) {
      promise->set_value(std::move(gone));
    }
  });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return gone;
  }
}

template <class T>
void manage(std::shared_ptr<T> value) {
  manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
}
template <class T>
std::shared_ptr<T> state() {
  return std::static_pointer_cast<T>(state_erased(typeid(T)));
}

}  // namespace shell
