#include "app/app.h"
#include "app/commands.h"

namespace app {

void register_dock_commands() {}

}  // namespace app
