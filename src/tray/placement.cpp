/*
 * Computes the popover's corner from a click and a monitor. Logical sizes are scaled to pixels,
 * the popover is centred on the click and held inside the work area, and the panel's edge decides
 * top or bottom.
 */
#include "tray/placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tray {

std::int32_t to_i32(double v) {
  // NaN must go first: clamp would let it through, and converting it to an integer is undefined.
  if (std::isnan(v)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::trunc(std::clamp(v, lo, hi)));
}

std::int32_t scaled(double logical, double scale) { return to_i32(std::round(logical * scale)); }

bool usable_anchor(const std::optional<Point>& anchor) { return anchor && (anchor->x > 0 || anchor->y > 0); }

Point popover_position(const std::optional<Point>& point, const shell::Monitor& m) {
  // 64-bit in between so that extreme work areas cannot overflow; the result is clamped back.
  const std::int64_t w = scaled(kPopoverWidth, m.scale);
  const std::int64_t h = scaled(kPopoverHeight, m.scale);
  const std::int64_t margin = scaled(kPopoverMargin, m.scale);
  const std::int64_t left = m.work.x, top = m.work.y;
  const std::int64_t right = left + m.work.width, bottom = top + m.work.height;
  // Without a click, this centre puts the popover flush right: for a work area from 0 to 1920 at
  // scale 1, 1728 - 192 = 1536.
  const std::int64_t ax = point ? point->x : right - margin - w / 2;
  const std::int64_t ay = point ? point->y : bottom;
  // Raising the upper bound keeps clamp valid when the work area is narrower than the popover; the
  // left edge then wins.
  const std::int64_t x = std::clamp(ax - w / 2, left + margin, std::max(left + margin, right - w - margin));
  std::int64_t y;
  const std::int64_t mon_y = m.frame.y, mon_h = m.frame.height;
  if (top > mon_y) {
    y = top + margin;  // panel on the top edge
  } else if (bottom < mon_y + mon_h || ay >= mon_y + mon_h / 2) {
    y = std::max(top + margin, bottom - h - margin);
  } else {
    y = top + margin;
  }
  auto clamp32 = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  };
  return {clamp32(x), clamp32(y)};
}

}  // namespace tray
