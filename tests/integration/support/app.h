#pragma once
// Kept for the tray test, which still includes this name; the helpers live in tests/support.
#include "support/app_desk.h"

namespace testdesk {
using namespace testsupport;
}  // namespace testdesk
