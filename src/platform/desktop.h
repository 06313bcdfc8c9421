#pragma once
// Small questions about the desktop the app runs on.

namespace platform {

// Whether the panels use a dark look: the desktop portal's colour scheme, else the GTK theme
// name, else dark. Asked once per run; the answer is kept.
bool taskbar_is_dark();

// Whether the app runs from a sandboxed package (Flatpak or Snap), which updates itself.
bool has_package_identity();

}  // namespace platform
