#include "app/app.h"
#include "app/commands.h"

namespace app {

void register_usage_commands() {}

}  // namespace app
