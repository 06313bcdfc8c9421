/*
 * Lays the members of a JSON object over a set of endpoints taken by value, so a member absent
 * from the text keeps what the caller passed in. The first bad member ends the parse with an
 * error, and no half-changed set is handed back.
 */
#include "testbed/endpoints_file.h"

#include <utility>

#include "http/http.h"
#include "json/json.h"

namespace testbed {

runtime::Result<app::Endpoints> parse_endpoints(std::string_view text, app::Endpoints e) {
  auto doc = json::parse_strict(text);
  if (!doc) return runtime::fail("the endpoint file is not JSON: " + doc.error());
  if (!doc->is_object()) return runtime::fail("the endpoint file is not a JSON object");
  // These pointers aim into the local copy e, so writing through a slot changes the value returned
  // at the end.
  const std::pair<const char*, std::string*> origins[] = {{"fx", &e.fx},
                                                          {"oauth", &e.oauth},
                                                          {"releases", &e.releases},
                                                          {"feed", &e.feed},
                                                          {"telemetry", &e.telemetry}};
  for (const auto& [key, value] : doc->items()) {
    if (!value.is_string()) return runtime::fail("endpoint file: \"" + key + "\" is not a string");
    std::string text = value.get<std::string>();
    // This member and the next are taken as any string; the https check below covers the origins
    // alone.
    if (key == "ca_file") {
      e.ca_file = text;
    } else if (key == "updater_pubkey") {
      e.updater_pubkey = text;
    } else {
      std::string* slot = nullptr;
      for (const auto& [name, field] : origins)
        if (key == name) slot = field;
      // A typo must not leave the test talking to the production service.
      if (!slot) return runtime::fail("endpoint file: unknown member \"" + key + "\"");
      if (!http::is_https(text))
        return runtime::fail("endpoint file: \"" + key + "\" is not an https address");
      *slot = text;
    }
  }
  return e;
}

}  // namespace testbed
