#pragma once

#include "app/endpoints.h"

namespace app {

// Starts the application; returns the process's exit code.
int run(int argc, char** argv, const Endpoints& endpoints = production_endpoints());

}  // namespace app
