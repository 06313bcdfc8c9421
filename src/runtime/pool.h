#pragma once
// A growable pool of worker threads for asynchronous commands and background tasks.
// Tasks are ordinary blocking code; a task never lets an exception escape (it is caught and logged).
#include <functional>

namespace runtime {

// Runs fn on a worker. A new worker is started when none is idle; idle workers end after a while.
void spawn(std::function<void()> fn);

// Number of live worker threads (for diagnostics and tests).
int worker_count();

}  // namespace runtime
