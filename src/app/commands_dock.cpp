#include "app/commands.h"

namespace app {

void register_dock_commands() {}

}  // namespace app
