#pragma once
// Calls one app command the way a page does (through the dispatch, on the thread it chooses) and
// waits for its answer.
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/commands.h"

namespace testsupport {

struct Answer {
  bool ok = false;
  nlohmann::json value;
};

// Sends one command as a page does and answers its reply to come, without waiting for it.
inline std::future<Answer> begin_invoke(const std::string& name,
                                        nlohmann::json args = nlohmann::json::object(),
                                        const std::string& window = "settings") {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  shell::Call call;
  call.name = name;
  call.args = std::move(args);
  call.window = window;
  call.responder = shell::Responder([promise](bool ok, nlohmann::json value) {
    promise->set_value(Answer{ok, std::move(value)});
  });
  if (!app::invoke_handler(call)) promise->set_value(Answer{false, "unknown command"});
  return future;
}

inline Answer invoke(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                     const std::string& window = "settings") {
  auto future = begin_invoke(name, std::move(args), window);
  if (future.wait_for(std::chrono::seconds{60}) != std::future_status::ready)
    throw std::runtime_error("command " + name + " never answered");
  return future.get();
}

}  // namespace testsupport
