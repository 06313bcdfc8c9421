#include "shell/shell.h"

#include <map>
#include <mutex>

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
