#include "app/commands.h"

namespace app {

void register_telemetry_commands() {}

}  // namespace app
