/*
 * Connects callers on different threads to the desktop backend. The installed backend is one
 * atomic pointer; callers get a front object that takes window, tray and screen operations to the
 * main thread and waits for their result, while events go to the backend from the calling thread.
 * Known secrets are masked in events and in command answers, and a command is answered at most
 * once. Menu and tray listeners and a store of shared values by type live here too, behind
 * mutexes. Until a backend is installed, operations give an error or a fallback and events are
 * dropped.
 */
#include "shell/shell.h"

#include <map>
#include <mutex>
#include <vector>

#include "runtime/secrets.h"

namespace shell {
namespace {

constexpr const char* kUnanswered = "the command ended without an answer";
constexpr const char* kNoShell = "the desktop shell is not running";

// Not owned: nothing here deletes the backend. Null means that no shell is running, and the atomic
// lets other threads check that without a lock.
std::atomic<Backend*> g_backend{nullptr};

runtime::Status gone() { return runtime::fail(kNoShell); }

// Every string of a value bound for a page, keys included, with the known secrets masked.
Json masked(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return runtime::mask_known_secrets(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& item : value) out.push_back(masked(item));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      // Two keys that mask to the same text become one entry, and the one visited later wins.
      for (const auto& [key, item] : value.items()) out[runtime::mask_known_secrets(key)] = masked(item);
      return out;
    }
    default:
      // Numbers, booleans and null hold no text and pass through unchanged.
      return value;
  }
}

// Hands `send` the payload, masked when there is anything to mask (no copy otherwise).
template <class Send>
auto with_masked(const Json& payload, Send send) {
  // `send` gets either the caller's payload or a temporary that is gone once it returns, so it
  // must not keep the reference.
  if (!runtime::any_known_secrets()) return send(payload);
  return send(masked(payload));
}

// What shell::backend() hands out: each call runs on the installed backend's main thread, at
// once when made there, else posted and waited for. A call after the loop ended answers an error
// (or "none") instead of waiting for ever.
class MainThreadFront final : public Backend {
 public:
  bool is_main_thread() override {
    auto* b = detail::installed();
    // Without a backend there is no loop to move to, so the caller's own thread counts as the main
    // one.
    return !b || b->is_main_thread();
  }
  void post_to_main(std::function<void()> fn) override {
    // With no backend installed `fn` is dropped without being run.
    if (auto* b = detail::installed()) b->post_to_main(std::move(fn));
  }
  void emit(const std::string& event, const Json& payload, const std::optional<std::string>& only) override {
    // No hop to the main thread here: masking and the backend's own emit both start on the calling
    // thread.
    if (auto* b = detail::installed()) with_masked(payload, [&](const Json& p) { b->emit(event, p, only); });
  }
  void request_exit(int code) override {
    if (auto* b = detail::installed()) b->request_exit(code);
  }
  void pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) override {
    auto* b = detail::installed();
    // With no shell the answer comes at once, on the calling thread, and looks the same as a
    // cancelled chooser.
    if (!b) return done(std::nullopt);
    if (b->is_main_thread()) return b->pick_folder(title, std::move(done));
    // The chooser answers later through `done`; a dropped request drops `done` with it.
    b->post_to_main([title, done = std::move(done)]() mutable {
      // Looked up again because the backend may have been removed between posting and running. The
      // lambda is mutable so that `done` can be moved out of it.
      if (auto* backend = detail::installed())
        backend->pick_folder(title, std::move(done));
      else
        done(std::nullopt);
    });
  }

  runtime::Status create_window(const WindowSpec& spec) override {
    // The operation holds copies of its arguments, here and in the wrappers below, so what is
    // posted does not depend on the caller's references.
    return status([spec](Backend& b) { return b.create_window(spec); });
  }
  bool has_window(const std::string& label) override {
    return value<bool>([label](Backend& b) { return b.has_window(label); }, false);
  }
  runtime::Status show_window(const std::string& label) override {
    return status([label](Backend& b) { return b.show_window(label); });
  }
  runtime::Status hide_window(const std::string& label) override {
    return status([label](Backend& b) { return b.hide_window(label); });
  }
  runtime::Status focus_window(const std::string& label) override {
    return status([label](Backend& b) { return b.focus_window(label); });
  }
  runtime::Status activate_window(const std::string& label, const Activation& activation) override {
    return status([label, activation](Backend& b) { return b.activate_window(label, activation); });
  }
  runtime::Status destroy_window(const std::string& label) override {
    return status([label](Backend& b) { return b.destroy_window(label); });
  }
  runtime::Status set_window_title(const std::string& label, const std::string& title) override {
    return status([label, title](Backend& b) { return b.set_window_title(label, title); });
  }
  runtime::Status move_window(const std::string& label, Rect frame) override {
    return status([label, frame](Backend& b) { return b.move_window(label, frame); });
  }
  bool is_window_visible(const std::string& label) override {
    return value<bool>([label](Backend& b) { return b.is_window_visible(label); }, false);
  }
  std::vector<std::string> window_labels() override {
    return value<std::vector<std::string>>([](Backend& b) { return b.window_labels(); }, {});
  }
  runtime::Status open_url(const std::string& url) override {
    return status([url](Backend& b) { return b.open_url(url); });
  }
  runtime::Status create_tray_icon(const TrayIconSpec& spec) override {
    return status([spec](Backend& b) { return b.create_tray_icon(spec); });
  }
  bool has_tray_icon(const std::string& id) override {
    return value<bool>([id](Backend& b) { return b.has_tray_icon(id); }, false);
  }
  runtime::Status set_tray_menu(const std::vector<MenuItem>& items) override {
    return status([items](Backend& b) { return b.set_tray_menu(items); });
  }
  runtime::Status set_tray_image(const std::string& id, const Image& image) override {
    return status([id, image](Backend& b) { return b.set_tray_image(id, image); });
  }
  runtime::Status set_tray_tooltip(const std::string& id, const std::string& text) override {
    return status([id, text](Backend& b) { return b.set_tray_tooltip(id, text); });
  }
  runtime::Status set_tray_visible(const std::string& id, bool visible) override {
    return status([id, visible](Backend& b) { return b.set_tray_visible(id, visible); });
  }
  runtime::Status set_menu_item_text(const std::string& item_id, const std::string& text) override {
    return status([item_id, text](Backend& b) { return b.set_menu_item_text(item_id, text); });
  }
  runtime::Status set_menu_item_checked(const std::string& item_id, bool checked) override {
    return status([item_id, checked](Backend& b) { return b.set_menu_item_checked(item_id, checked); });
  }
  int small_icon_size() override {
    // The qualified name calls the base class's own version, not this override, so the fallback
    // cannot recurse. It is worked out on the calling thread before the operation is handed over,
    // even when a backend then answers.
    return value<int>([](Backend& b) { return b.small_icon_size(); }, Backend::small_icon_size());
  }
  std::optional<std::pair<double, double>> cursor_position() override {
    return value<std::optional<std::pair<double, double>>>([](Backend& b) { return b.cursor_position(); },
                                                           std::nullopt);
  }
  std::optional<Monitor> monitor_at(int x, int y) override {
    return value<std::optional<Monitor>>([x, y](Backend& b) { return b.monitor_at(x, y); }, std::nullopt);
  }
  std::optional<Monitor> window_monitor(const std::string& label) override {
    return value<std::optional<Monitor>>([label](Backend& b) { return b.window_monitor(label); },
                                         std::nullopt);
  }
  runtime::Status unminimize_window(const std::string& label) override {
    return status([label](Backend& b) { return b.unminimize_window(label); });
  }
  bool screen_composited() override {
    // The fallback is again the base class's own answer, called without virtual dispatch.
    return value<bool>([](Backend& b) { return b.screen_composited(); }, Backend::screen_composited());
  }
  runtime::Status set_click_through(const std::string& label, bool ignore) override {
    return status([label, ignore](Backend& b) { return b.set_click_through(label, ignore); });
  }
  runtime::Status popup_menu(const std::string& label, const std::vector<MenuItem>& items) override {
    return status([label, items](Backend& b) { return b.popup_menu(label, items); });
  }
  std::vector<Monitor> monitors() override {
    return value<std::vector<Monitor>>([](Backend& b) { return b.monitors(); }, {});
  }
  runtime::Status place_window(const std::string& label, Rect device) override {
    return status([label, device](Backend& b) { return b.place_window(label, device); });
  }
  runtime::Status set_visible_parts(const std::string& label, const std::vector<Rect>& parts) override {
    return status([label, parts](Backend& b) { return b.set_visible_parts(label, parts); });
  }
  runtime::Status hold_picture(const std::string& label) override {
    return status([label](Backend& b) { return b.hold_picture(label); });
  }
  runtime::Status set_input_parts(const std::string& label, const std::vector<Rect>& parts) override {
    return status([label, parts](Backend& b) { return b.set_input_parts(label, parts); });
  }
  DisplayKind display_kind() override {
    return value<DisplayKind>([](Backend& b) { return b.display_kind(); }, DisplayKind::Other);
  }
  runtime::Status try_emit(const std::string& event, const Json& payload,
                           const std::optional<std::string>& only) override {
    auto* b = detail::installed();
    // Unlike emit, which drops the event silently, this tells the caller that nobody was there to
    // take it.
    if (!b) return gone();
    return with_masked(payload, [&](const Json& p) { return b->try_emit(event, p, only); });
  }

 private:
  // The operation runs against whichever backend is installed when it reaches the main thread.
  template <class T, class Op>
  static T value(Op op, T none) {
    // `none` serves twice: the operation returns it when no backend is installed by the time it
    // runs, and the wait gets it as its own fallback. For has_window both give false.
    return on_main_and_wait<T>(
        [op = std::move(op), none]() -> T {
          auto* b = detail::installed();
          return b ? op(*b) : none;
        },
        none);
  }
  template <class Op>
  static runtime::Status status(Op op) {
    // An operation that finds no backend reports the same error as one that could not be run.
    return value<runtime::Status>(std::move(op), gone());
  }
};

MainThreadFront& front() {
  // Allocated once and never deleted, so a thread still calling while the process shuts down does
  // not meet a destroyed object.
  static auto* f = new MainThreadFront;
  return *f;
}

struct Registry {
  std::mutex mutex;
  // A shared_ptr<void> keeps the deleter of the type it was made from, so values of unrelated
  // types can share one map and still be destroyed properly.
  std::map<std::type_index, std::shared_ptr<void>> values;
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

Responder::~Responder() {
  // A command that drops its responder on an early return or an exception still gets an error back
  // to the page. A null state_, as a move leaves it, has nothing to answer.
  if (state_ && !state_->answered.load()) answer(false, Json(kUnanswered));
}

void Responder::answer(bool ok, Json value) {
  // The exchange lets the first answer win. If two threads answer together, one reads false and
  // delivers, the other reads true and returns.
  if (!state_ || state_->answered.exchange(true)) return;
  // Without a delivery function the responder still counts as answered; the value just goes
  // nowhere.
  if (!state_->deliver) return;
  // Results and error texts both pass through here, so one masking step covers resolve and reject.
  state_->deliver(ok, runtime::any_known_secrets() ? masked(value) : std::move(value));
}

void Responder::resolve(Json value) { answer(true, std::move(value)); }
void Responder::reject(const std::string& text) { answer(false, Json(text)); }
// A responder without state reports true, since it can no longer answer.
bool Responder::answered() const { return !state_ || state_->answered.load(); }

std::string reply_text(std::int64_t id, bool ok, const Json& value) {
  Json reply = {{"kind", "reply"}, {"id", id}, {"ok", ok}, {"value", value}};
  return reply.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string event_text(const std::string& event, const Json& payload) {
  Json message = {{"kind", "event"}, {"event", event}, {"payload", payload}};
  // Same rules as reply_text, so the payload has to be masked before it gets here, as the emit
  // functions do.
  return message.dump(-1, ' ', true, Json::error_handler_t::replace);
}

void install(Backend* b) { g_backend.store(b); }
// Callers get the front, not the backend itself. The front outlives the backend, so a pointer kept
// from here stays valid and its calls then give errors or fallbacks.
Backend* backend() { return g_backend.load() ? &front() : nullptr; }
Backend* detail::installed() { return g_backend.load(); }

void post_to_main(std::function<void()> fn) {
  // A function posted while no backend is installed is discarded, so it must not be the only way a
  // waiting caller gets its answer.
  if (auto* b = detail::installed()) b->post_to_main(std::move(fn));
}
void emit(const std::string& event, const Json& payload) {
  if (auto* b = detail::installed())
    with_masked(payload, [&](const Json& p) { b->emit(event, p, std::nullopt); });
}
void emit_to(const std::string& label, const std::string& event, const Json& payload) {
  if (auto* b = detail::installed()) with_masked(payload, [&](const Json& p) { b->emit(event, p, label); });
}
void request_exit(int code) {
  if (auto* b = detail::installed()) b->request_exit(code);
}

namespace {
// Both lists share one mutex and only grow: a listener stays for the life of the process, so what
// it captures has to last as long.
struct Listeners {
  std::mutex mutex;
  std::vector<std::function<void(const std::string&)>> menu;
  std::vector<std::function<void(const TrayClick&)>> tray;
};
Listeners& listeners() {
  static Listeners* l = new Listeners;
  return *l;
}
}  // namespace

void add_menu_listener(std::function<void(const std::string&)> listener) {
  std::lock_guard g(listeners().mutex);
  listeners().menu.push_back(std::move(listener));
}

void dispatch_menu_event(const std::string& item_id) {
  // Listeners run on a copy, outside the lock, in the order they were added. One may therefore add
  // another without deadlocking: if the first of two adds a third, this event reaches two and the
  // next one three.
  std::vector<std::function<void(const std::string&)>> copy;
  {
    std::lock_guard g(listeners().mutex);
    copy = listeners().menu;
  }
  for (auto& l : copy) l(item_id);
}

void add_tray_click_listener(std::function<void(const TrayClick&)> listener) {
  std::lock_guard g(listeners().mutex);
  listeners().tray.push_back(std::move(listener));
}

void dispatch_tray_click(const TrayClick& click) {
  // Copied for the same reason as in dispatch_menu_event; the listeners run on the thread that
  // reports the click.
  std::vector<std::function<void(const TrayClick&)>> copy;
  {
    std::lock_guard g(listeners().mutex);
    copy = listeners().tray;
  }
  for (auto& l : copy) l(click);
}

void manage_erased(std::type_index type, std::shared_ptr<void> value) {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  // The first value stored for a type stays. A second one for the same type is ignored without an
  // error, so pointers handed out earlier keep naming the current value.
  r.values.try_emplace(type, std::move(value));
}

std::shared_ptr<void> state_erased(std::type_index type) {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  auto it = r.values.find(type);
  // Null when nothing was stored for the type. The caller shares ownership and must cast back to
  // the type the key stands for. The lock covers the lookup only, so a value used from several
  // threads needs its own protection.
  return it == r.values.end() ? nullptr : it->second;
}

}  // namespace shell
