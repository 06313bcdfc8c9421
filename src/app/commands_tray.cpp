#include "app/app.h"
#include "app/commands.h"

namespace app {

void register_tray_commands() {}

}  // namespace app
