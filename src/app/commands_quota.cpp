#include "app/commands.h"

namespace app {

void register_quota_commands() {}

}  // namespace app
