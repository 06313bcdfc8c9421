// The app for end-to-end tests: the same libraries as tallyfox-menubar, with its remote origins,
// trust anchor and updater key read from the file named by TALLYFOX_TESTBED_ENDPOINTS.
#include <cstdio>
#include <cstdlib>

#include "app/run.h"
#include "json/json.h"
#include "testbed/endpoints_file.h"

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
  return app::run(argc, argv, endpoints);
}
