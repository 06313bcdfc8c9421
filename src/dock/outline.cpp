#include "dock/outline.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace dock {
namespace {

struct Pt {
  double x = 0, y = 0;
};

constexpr int kCurveSteps = 16;

// A closed outline, the view's path commands flattened into a polygon; points are mapped from the
// drawing made for a right-hand rail (x across toward the screen edge, y along) onto the real edge.
class Outline {
 public:
  Outline(Edge edge, double size) : edge_(edge), size_(size) {}
  Outline& move(Pt p) { return add(p); }
  Outline& line(Pt p) { return add(p); }
  Outline& quad(Pt c, Pt p) {
    const Pt a = last_;
    for (int i = 1; i <= kCurveSteps; ++i) {
      const double t = double(i) / kCurveSteps, u = 1 - t;
      add({u * u * a.x + 2 * u * t * c.x + t * t * p.x, u * u * a.y + 2 * u * t * c.y + t * t * p.y});
    }
    return *this;
  }
  Outline& cubic(Pt c1, Pt c2, Pt p) {
    const Pt a = last_;
    for (int i = 1; i <= kCurveSteps; ++i) {
      const double t = double(i) / kCurveSteps, u = 1 - t;
      const double k0 = u * u * u, k1 = 3 * u * u * t, k2 = 3 * u * t * t, k3 = t * t * t;
      add({k0 * a.x + k1 * c1.x + k2 * c2.x + k3 * p.x, k0 * a.y + k1 * c1.y + k2 * c2.y + k3 * p.y});
    }
    return *this;
  }
  const std::vector<Pt>& points() const { return points_; }

 private:
  Outline& add(Pt p) {
    last_ = p;
    switch (edge_) {
      case Edge::Left:
        points_.push_back({size_ - p.x, p.y});
        break;
      case Edge::Bottom:
        points_.push_back({p.y, p.x});
        break;
      case Edge::Top:
        points_.push_back({p.y, size_ - p.x});
        break;
      case Edge::Right:
        points_.push_back(p);
        break;
    }
    return *this;
  }
  Edge edge_;
  double size_;
  Pt last_;
  std::vector<Pt> points_;
};

// The pixels whose centres lie inside the polygon (even-odd), offset by (ox, oy), as rectangles.
void fill_rows(const std::vector<Pt>& poly, std::int32_t ox, std::int32_t oy, std::vector<DockRect>& out) {
  if (poly.size() < 3) return;
  double top = poly[0].y, bottom = poly[0].y;
  for (const auto& p : poly) top = std::min(top, p.y), bottom = std::max(bottom, p.y);
  const std::size_t first = out.size();
  std::vector<double> xs;
  for (int row = int(std::floor(top)); row < int(std::ceil(bottom)); ++row) {
    const double y = row + 0.5;
    xs.clear();
    for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
      const Pt& a = poly[i];
      const Pt& b = poly[j];
      if ((a.y > y) != (b.y > y)) xs.push_back(a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y));
    }
    std::sort(xs.begin(), xs.end());
    for (std::size_t k = 0; k + 1 < xs.size(); k += 2) {
      const auto x0 = std::int32_t(std::lround(xs[k])), x1 = std::int32_t(std::lround(xs[k + 1]));
      if (x1 <= x0) continue;
      DockRect r{ox + x0, oy + row, x1 - x0, 1};
      // A row like the one above it widens that rectangle downward.
      bool merged = false;
      for (std::size_t m = first; m < out.size(); ++m) {
        DockRect& o = out[m];
        if (o.x == r.x && o.w == r.w && o.y + o.h == r.y) {
          ++o.h;
          merged = true;
          break;
        }
      }
      if (!merged) out.push_back(r);
    }
  }
}

double smooth(double t) {
  const double c = std::clamp(t, 0.0, 1.0);
  return c * c * (3 - 2 * c);
}

// The rail's outline as the view draws it: a rounded bar while floating; docked, the body narrows
// near both ends and flares back out along the screen edge.
Outline rail_outline(const DockFrame& f, const DockMetrics& k) {
  const double w = f.vertical ? f.rail.w : f.rail.h;
  const double L = f.vertical ? f.rail.h : f.rail.w;
  const double m = smooth(f.docked ? 1.0 : 0.0);
  const double r = std::min({22.0, L / 2, w * 0.45});
  Outline o(f.edge, w);
  if (m < 0.5) {
    const double q = std::min({r, w / 2, L / 2});
    o.move({q, 0}).line({w - q, 0}).quad({w, 0}, {w, q}).line({w, L - q}).quad({w, L}, {w - q, L});
    o.line({q, L}).quad({0, L}, {0, L - q}).line({0, q}).quad({0, 0}, {q, 0});
    return o;
  }
  // The shoulder is 0.6 of the view's shoulder depth, which the flare compensation is made of.
  const double v = std::min({double(k.flareCompensation), L * 0.22, std::max(0.0, L / 2 - r)}) * m;
  o.move({w, 0}).quad({w, v}, {w - v, v}).line({r, v}).quad({0, v}, {0, v + r}).line({0, L - v - r});
  o.quad({0, L - v}, {r, L - v}).line({w - v, L - v}).quad({w, L - v}, {w, L});
  return o;
}

Edge opposite(Edge e) {
  switch (e) {
    case Edge::Left:
      return Edge::Right;
    case Edge::Right:
      return Edge::Left;
    case Edge::Top:
      return Edge::Bottom;
    case Edge::Bottom:
      break;
  }
  return Edge::Top;
}

// The bubble with its tail toward the rail, as the view draws it.
Outline bubble_outline(const DetailRect& d, Edge tail_side) {
  const bool across = tail_side == Edge::Left || tail_side == Edge::Right;
  const double m = across ? d.w : d.h;
  const double g = across ? d.h : d.w;
  const double t = std::min(22.0, std::max(14.0, 0.055 * m));
  const double n = m - t;
  const double p = std::min(20.0, 0.18 * g);
  const double b = g * std::clamp(double(d.tail) / std::max(g, 1.0), 0.18, 0.82);
  const double h = std::min(32.0, 0.19 * g);
  Outline o(tail_side, m);
  o.move({p, 0}).line({n - p, 0}).quad({n, 0}, {n, p}).line({n, b - h});
  o.cubic({n, b - 0.55 * h}, {m, b - 0.42 * t}, {m, b})
      .cubic({m, b + 0.42 * t}, {n, b + 0.55 * h}, {n, b + h});
  o.line({n, g - p}).quad({n, g}, {n - p, g}).line({p, g}).quad({0, g}, {0, g - p}).line({0, p});
  o.quad({0, 0}, {p, 0});
  return o;
}

}  // namespace

std::vector<DockRect> drawn_outline(const DockFrame& f, const DockMetrics& metrics) {
  std::vector<DockRect> out;
  fill_rows(rail_outline(f, metrics).points(), f.rail.x, f.rail.y, out);
  if (f.detail)
    fill_rows(bubble_outline(*f.detail, opposite(f.bubbleSide)).points(), f.detail->x, f.detail->y, out);
  return out;
}

namespace {

// Where two rectangles meet, if they do.
std::optional<DockRect> meet(const DockRect& r, const DockRect& q) {
  const std::int32_t x0 = std::max(r.x, q.x), y0 = std::max(r.y, q.y);
  const std::int32_t x1 = std::min(r.x + r.w, q.x + q.w), y1 = std::min(r.y + r.h, q.y + q.h);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return DockRect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

std::vector<DockRect> overlap(const std::vector<DockRect>& a, const std::vector<DockRect>& b) {
  std::vector<DockRect> out;
  for (const auto& r : a)
    for (const auto& q : b)
      if (auto m = meet(r, q)) out.push_back(*m);
  return out;
}

std::vector<DockRect> uncovered(const std::vector<DockRect>& a, const std::vector<DockRect>& b) {
  std::vector<DockRect> left;
  for (const auto& r : a)
    if (r.w > 0 && r.h > 0) left.push_back(r);
  for (const auto& q : b) {
    std::vector<DockRect> next;
    for (const auto& r : left) {
      const auto m = meet(r, q);
      if (!m) {
        next.push_back(r);
        continue;
      }
      // The bands above and below the meeting, then the pieces beside it.
      if (m->y > r.y) next.push_back(DockRect{r.x, r.y, r.w, m->y - r.y});
      if (r.y + r.h > m->y + m->h) next.push_back(DockRect{r.x, m->y + m->h, r.w, r.y + r.h - m->y - m->h});
      if (m->x > r.x) next.push_back(DockRect{r.x, m->y, m->x - r.x, m->h});
      if (r.x + r.w > m->x + m->w) next.push_back(DockRect{m->x + m->w, m->y, r.x + r.w - m->x - m->w, m->h});
    }
    left = std::move(next);
  }
  return left;
}

}  // namespace dock
