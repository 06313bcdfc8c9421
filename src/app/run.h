#pragma once
// The application's start, its one-time set-up on the main thread and its exit rule.
#include <functional>
#include <string>
#include <vector>

#include "app/endpoints.h"
#include "runtime/result.h"
#include "shell/shell.h"

namespace app {

// Test builds' hold points; the application passes none.
struct StartHooks {
  // Runs on the main thread just before set-up, while the instance lock is held.
  std::function<void()> before_setup;
};

// Starts the application; returns the process's exit code.
int run(int argc, char** argv, const Endpoints& endpoints = production_endpoints(), StartHooks hooks = {});

// The one-time start-up work on the main thread; `args` are the process's own arguments and
// `endpoints` where the app reaches the outside world (the updater key already resolved).
runtime::Status setup_hook(const std::vector<std::string>& args, const Endpoints& endpoints);

// The exit rule: an exit without a code is refused.
void on_run_event(shell::ExitRequest& request);

}  // namespace app
