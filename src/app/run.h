#pragma once

namespace app {

// Starts the application; returns the process's exit code.
int run(int argc, char** argv);

}  // namespace app
