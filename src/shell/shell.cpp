#include "shell/shell.h"

#include <map>
#include <mutex>
#include <vector>

namespace shell {
namespace {

constexpr const char* kUnanswered = "the command ended without an answer";

std::atomic<Backend*> g_backend{nullptr};

struct Registry {
  std::mutex mutex;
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
  if (state_ && !state_->answered.load()) answer(false, Json(kUnanswered));
}

void Responder::answer(bool ok, Json value) {
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->deliver) state_->deliver(ok, std::move(value));
}

void Responder::resolve(Json value) { answer(true, std::move(value)); }
void Responder::reject(const std::string& text) { answer(false, Json(text)); }
bool Responder::answered() const { return !state_ || state_->answered.load(); }

void install(Backend* b) { g_backend.store(b); }
Backend* backend() { return g_backend.load(); }

void post_to_main(std::function<void()> fn) {
  if (auto* b = backend()) b->post_to_main(std::move(fn));
}
void emit(const std::string& event, const Json& payload) {
  if (auto* b = backend()) b->emit(event, payload, std::nullopt);
}
void emit_to(const std::string& label, const std::string& event, const Json& payload) {
  if (auto* b = backend()) b->emit(event, payload, label);
}
void request_exit(int code) {
  if (auto* b = backend()) b->request_exit(code);
}

namespace {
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
  r.values.try_emplace(type, std::move(value));
}

std::shared_ptr<void> state_erased(std::type_index type) {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  auto it = r.values.find(type);
  return it == r.values.end() ? nullptr : it->second;
}

}  // namespace shell
