#include "app/app.h"
#include "app/commands.h"

namespace app {

void register_settings_commands() {}

}  // namespace app
