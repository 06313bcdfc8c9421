// The app for end-to-end tests: the same libraries as tallyfox-menubar, with its remote origins,
// trust anchor and updater key read from the file named by TALLYFOX_TESTBED_ENDPOINTS, and a
// start-up that TALLYFOX_TESTBED_HOLD_SETUP can hold, and the dock's fallback close after a
// dismissal set by TALLYFOX_TESTBED_DISMISS_FALLBACK_MS, and the dock pointer thread's resting wait
// by TALLYFOX_TESTBED_DOCK_RESTING_WAIT_MS.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/run.h"
#include "dock/dock.h"
#include "json/json.h"
#include "testbed/endpoints_file.h"

namespace {

// A slow start on demand: set-up waits while the named file exists, after creating the file
// with ".held" added so the test knows the start got there.
constexpr const char* kHoldVariable = "TALLYFOX_TESTBED_HOLD_SETUP";
// A test of the view's own close lengthens the native fallback, which a loaded machine could
// otherwise reach first.
constexpr const char* kDismissFallbackVariable = "TALLYFOX_TESTBED_DISMISS_FALLBACK_MS";
// A test of pointer moves that bring no raw motion lengthens the resting wait, so that only a
// reading made without input can show the move.
constexpr const char* kRestingWaitVariable = "TALLYFOX_TESTBED_DOCK_RESTING_WAIT_MS";

void hold_while_present(const std::string& path) {
  std::ofstream(path + ".held") << "held\n";
  while (std::filesystem::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds{20});
}

}  // namespace

int main(int argc, char** argv) {
  app::Endpoints endpoints = app::production_endpoints();
  if (const char* path = std::getenv(testbed::kEndpointsVariable); path && *path) {
    auto text = json::read_file(path);
    auto parsed = text ? testbed::parse_endpoints(*text, endpoints) : runtime::fail(text.error());
    if (!parsed) {
      // Running against production by mistake would make a test pass or fail for the wrong reason.
      std::fprintf(stderr, "tallyfox-testbed: %s: %s\n", path, parsed.error().c_str());
      return 2;
    }
    endpoints = std::move(parsed).value();
  }
  if (const char* ms = std::getenv(kDismissFallbackVariable); ms && *ms)
    dock::set_dismiss_fallback(std::chrono::milliseconds{std::strtoll(ms, nullptr, 10)});
  if (const char* ms = std::getenv(kRestingWaitVariable); ms && *ms)
    dock::set_resting_wait(std::chrono::milliseconds{std::strtoll(ms, nullptr, 10)});
  app::StartHooks hooks;
  if (const char* hold = std::getenv(kHoldVariable); hold && *hold)
    hooks.before_setup = [path = std::string(hold)] { hold_while_present(path); };
  return app::run(argc, argv, endpoints, std::move(hooks));
}
