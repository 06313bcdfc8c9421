#pragma once
// The application's start, its one-time set-up on the main thread and its exit rule.
#include <string>
#include <vector>

#include "app/endpoints.h"
#include "runtime/result.h"
#include "shell/shell.h"

namespace app {

// Starts the application; returns the process's exit code.
int run(int argc, char** argv, const Endpoints& endpoints = production_endpoints());

// The one-time start-up work on the main thread; `args` are the process's own arguments and
// `endpoints` where the app reaches the outside world (the updater key already resolved).
runtime::Status setup_hook(const std::vector<std::string>& args, const Endpoints& endpoints);

// The exit rule: an exit without a code is refused.
void on_run_event(shell::ExitRequest& request);

}  // namespace app
