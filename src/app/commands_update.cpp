#include "app/commands.h"

namespace app {

void register_update_commands() {}

}  // namespace app
