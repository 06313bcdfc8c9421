#pragma once
// What every GTK shell test sets up first: an X display, a home and a session bus of its own.
#include <deque>
#include <string>

#include "shell/assets.h"
#include "support/private_bus.h"
#include "support/probe_page.h"
#include "support/temp_home.h"
#include "support/xvfb.h"

namespace testsupport {

struct GtkDesk {
  Xvfb x;
  bool on_display = (x.use_as_display(), true);  // before the home, as a test's first step
  TempHome home;

  GtkDesk() {
    shared_private_bus();
    home.set("NO_AT_BRIDGE", "1");
    home.set("GDK_BACKEND", "x11");
  }
};

// The probe page running `probe_js`. The table only points at its bytes and the shell serves
// from it for as long as it runs, so both live as long as the test program.
inline const shell::AssetTable& probe_assets(const std::string& probe_js) {
  static std::deque<std::string> bytes;
  static std::deque<shell::AssetTable> tables;
  auto& table = tables.emplace_back();
  table.assets["/index.html"] = bytes.emplace_back(brotli(kProbePage));
  table.assets["/assets/probe.js"] = bytes.emplace_back(brotli(probe_js));
  return table;
}

}  // namespace testsupport
