#pragma once
// The outlines the view draws at rest, the rail and the detail bubble, as rows of whole pixels:
// without a compositor the window is cut to them, so what is not drawn is not shown either.
#include <vector>

#include "dock/geometry.h"

namespace dock {

// Relative to the window, in logical pixels; rows of equal extent merged into one rectangle.
std::vector<DockRect> drawn_outline(const DockFrame& frame, const DockMetrics& metrics);

// What of outline `a` outline `b` covers too: the pieces where a rectangle of each meets.
std::vector<DockRect> overlap(const std::vector<DockRect>& a, const std::vector<DockRect>& b);

// What of outline `a` outline `b` leaves uncovered, as rectangles that do not meet.
std::vector<DockRect> uncovered(const std::vector<DockRect>& a, const std::vector<DockRect>& b);

}  // namespace dock
