#pragma once
// Where the popover goes: next to the click, inside the monitor's work area, on the side of
// the panel. Pure arithmetic on physical pixels.
#include <cstdint>
#include <optional>

#include "shell/shell.h"

namespace tray {

struct Point {
  std::int32_t x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

inline constexpr double kPopoverWidth = 384.0;
inline constexpr double kPopoverHeight = 684.0;
inline constexpr double kPopoverMargin = 0.0;

// A floating-point coordinate as a signed 32-bit integer: clamped, truncated, NaN as 0.
std::int32_t to_i32(double v);
// A logical length at `scale`, rounded half away from zero, clamped.
std::int32_t scaled(double logical, double scale);

// An anchor counts only when x > 0 or y > 0.
bool usable_anchor(const std::optional<Point>& anchor);

// The popover's top-left corner for `point` (none: the bottom-right corner of the work area).
Point popover_position(const std::optional<Point>& point, const shell::Monitor& monitor);

}  // namespace tray
