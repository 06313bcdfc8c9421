#pragma once
// The end-to-end test build's endpoint file: a JSON object naming any of "fx", "oauth",
// "releases", "feed", "telemetry" (https origins), "ca_file" and "updater_pubkey". Absent
// members keep the defaults.
#include <string_view>

#include "app/endpoints.h"
#include "runtime/result.h"

namespace testbed {

inline constexpr const char* kEndpointsVariable = "TALLYFOX_TESTBED_ENDPOINTS";

runtime::Result<app::Endpoints> parse_endpoints(std::string_view text, app::Endpoints defaults);

}  // namespace testbed
