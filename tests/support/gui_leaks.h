#pragma once
// For a test program that starts GTK or WebKit, included by exactly one of its files. Under
// LeakSanitizer: GTK, WebKit and the font stack keep process-long caches that they never free;
// only this program's own leaks matter.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libgtk-3\n"
         "leak:libgdk-3\nleak:libjavascriptcoregtk\nleak:libwebkit2gtk\nleak:libpango\nleak:libcairo\n"
         "leak:libharfbuzz\n";
}
