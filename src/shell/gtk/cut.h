#pragma once
// Without a compositor a see-through window is cut (its X shape) to the parts its page draws:
// whatever it leaves clear would show black. The cut and the window's pixels change together.
#include <gtk/gtk.h>

#include <vector>

#include "shell/shell.h"

namespace shell::gtk {

// The union of device-pixel rectangles in the window's own units; empty for an empty list.
cairo_region_t* region_of(const std::vector<Rect>& parts, int scale);

// Cuts the window to `parts` (device pixels); none: the whole window. With a compositor the
// window keeps its shape and paints only `parts`.
// A cut that takes in more than the window shows waits until the view's picture covers it.
void cut_to_parts(GtkWidget* window, const std::vector<Rect>& parts);

// The window is about to move while its view draws what it shows anew for the new place: until
// that picture comes (a second at most), the window shows its last one where it is on screen.
void hold_picture(GtkWidget* window);

}  // namespace shell::gtk
