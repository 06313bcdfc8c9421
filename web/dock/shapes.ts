// The rail, ring and bubble outlines as SVG path text. Each shape is drawn once, for a rail on
// the right edge, and mapped onto the other edges; numbers carry two decimals so paths compare
// as text.
import type { GlanceMetrics, RailMetrics } from "./metrics";

export type Edge = "left" | "right" | "top" | "bottom";
export type Point = readonly [number, number];
export type Curve = readonly [number, number, number, number];

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const n2 = (v: number) => (Object.is(v, -0) ? 0 : v).toFixed(2);

export function smoothstep(t: number): number {
  const c = clamp(t, 0, 1);
  return c * c * (3 - 2 * c);
}

/** Empty length before the first row: grows with the flare as the rail attaches to an edge. */
export function railAlongPad(metrics: RailMetrics, attach: number): number {
  return metrics.railAlongPad + metrics.flareCompensation * smoothstep(attach);
}

export function railLength(metrics: RailMetrics, rows: number, attach: number): number {
  const r = Math.max(rows, 1);
  return 2 * railAlongPad(metrics, attach) + r * metrics.rowHeight + (r - 1) * metrics.rowSpacing;
}

/**
 * Maps a drawing made for the right edge (x across, growing toward the screen edge; y along)
 * onto the given edge; size is the drawing's cross size.
 */
export function edgeMapper(edge: Edge, size: number): (p: Point) => Point {
  switch (edge) {
    case "left":
      return ([x, y]) => [size - x, y];
    case "bottom":
      return ([x, y]) => [y, x];
    case "top":
      return ([x, y]) => [y, size - x];
    default:
      return ([x, y]) => [x, y];
  }
}

export class PathBuilder {
  private parts: string[] = [];
  constructor(private readonly map: (p: Point) => Point = (p) => p) {}

  private put(command: string, points: Point[]): this {
    const coords = points.map((p) => this.map(p)).map(([x, y]) => `${n2(x)} ${n2(y)}`);
    this.parts.push(`${command} ${coords.join(" ")}`);
    return this;
  }

  move(p: Point): this {
    return this.put("M", [p]);
  }
  line(p: Point): this {
    return this.put("L", [p]);
  }
  quad(c: Point, p: Point): this {
    return this.put("Q", [c, p]);
  }
  cubic(c1: Point, c2: Point, p: Point): this {
    return this.put("C", [c1, c2, p]);
  }
  close(): string {
    this.parts.push("Z");
    return this.parts.join(" ");
  }
}

export function roundedRectPath(b: PathBuilder, width: number, height: number, radius: number): string {
  const r = Math.min(radius, width / 2, height / 2);
  return b
    .move([r, 0])
    .line([width - r, 0])
    .quad([width, 0], [width, r])
    .line([width, height - r])
    .quad([width, height], [width - r, height])
    .line([r, height])
    .quad([0, height], [0, height - r])
    .line([0, r])
    .quad([0, 0], [r, 0])
    .close();
}

/**
 * The rail outline: a rounded bar while floating; once mostly attached, the body narrows near
 * both ends and flares back out along the screen edge, so the rail looks grown out of it.
 */
export function railPath(metrics: RailMetrics, edge: Edge, w: number, L: number, attach: number): string {
  const m = smoothstep(attach);
  const r = Math.min(22, L / 2, w * 0.45);
  const b = new PathBuilder(edgeMapper(edge, w));
  if (m < 0.5) return roundedRectPath(b, w, L, r);
  const v = Math.min(metrics.shoulderDepth * 0.6, L * 0.22, Math.max(0, L / 2 - r)) * m;
  return b
    .move([w, 0])
    .quad([w, v], [w - v, v])
    .line([r, v])
    .quad([0, v], [0, v + r])
    .line([0, L - v - r])
    .quad([0, L - v], [r, L - v])
    .line([w - v, L - v])
    .quad([w, L - v], [w, L])
    .close();
}

export type GaugeShape = "circle" | "squircle";

/** The ring's track; it starts at the top centre so a dashed arc begins at twelve o'clock. */
export function gaugePath(shape: GaugeShape, m: number, r: number): string {
  const o = (m - r) / 2;
  const f = o + r;
  const c = m / 2;
  if (shape === "circle") {
    const h = n2(r / 2);
    return `M ${n2(c)} ${n2(o)} A ${h} ${h} 0 1 1 ${n2(c)} ${n2(f)} A ${h} ${h} 0 1 1 ${n2(c)} ${n2(o)} Z`;
  }
  const x = Math.min(0.45 * r, r / 2);
  const v = 0.45 * x;
  return new PathBuilder()
    .move([c, o])
    .line([f - x, o])
    .cubic([f - v, o], [f, o + v], [f, o + x])
    .line([f, f - x])
    .cubic([f, f - v], [f - v, f], [f - x, f])
    .line([o + x, f])
    .cubic([o + v, f], [o, f - v], [o, f - x])
    .line([o, o + x])
    .cubic([o, o + v], [o + v, o], [o + x, o])
    .close();
}

/** The bubble with its tail on tailSide; tail is the tail centre's distance along the bubble. */
export function bubblePath(tailSide: Edge, width: number, height: number, tail: number): string {
  const across = tailSide === "left" || tailSide === "right";
  const m = across ? width : height;
  const g = across ? height : width;
  const t = Math.min(22, Math.max(14, 0.055 * m));
  const n = m - t;
  const p = Math.min(20, 0.18 * g);
  // Kept off the corners so the tail never runs into a rounded end.
  const b = g * clamp(tail / Math.max(g, 1), 0.18, 0.82);
  const h = Math.min(32, 0.19 * g);
  return new PathBuilder(edgeMapper(tailSide, m))
    .move([p, 0])
    .line([n - p, 0])
    .quad([n, 0], [n, p])
    .line([n, b - h])
    .cubic([n, b - 0.55 * h], [m, b - 0.42 * t], [m, b])
    .cubic([m, b + 0.42 * t], [n, b + 0.55 * h], [n, b + h])
    .line([n, g - p])
    .quad([n, g], [n - p, g])
    .line([p, g])
    .quad([0, g], [0, g - p])
    .line([0, p])
    .quad([0, 0], [p, 0])
    .close();
}

export interface Padding {
  top: number;
  right: number;
  bottom: number;
  left: number;
}

/** Room for the tail on its side, so the card's content stays inside the bubble's body. */
export function bubblePadding(metrics: GlanceMetrics, tailSide: Edge): Padding {
  return {
    top: tailSide === "top" ? metrics.tail : 0,
    right: tailSide === "right" ? metrics.tail : 0,
    bottom: tailSide === "bottom" ? metrics.tail : 0,
    left: tailSide === "left" ? metrics.tail : 0,
  };
}

/** A clip that fills a text up to the fraction, with an edge slanted by a third of its height. */
export function gaugeFillClip(fraction: number, lineHeight: number): string {
  const f = clamp(Number.isFinite(fraction) ? fraction : 0, 0, 1);
  const k = 0.35 * lineHeight;
  const percent = (100 * f).toFixed(3);
  const at = (px: number) => `clamp(0px, calc(${percent}% + ${n2(px)}px), 100%)`;
  return `polygon(0 0, ${at(k * f - k)} 0, ${at(k * f)} 100%, 0 100%)`;
}

/** The eased progress of a CSS-style cubic-Bézier curve at time t. */
export function cubicBezierAt([x1, y1, x2, y2]: Curve, t: number): number {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  const ax = 1 - 3 * x2 + 3 * x1;
  const bx = 3 * x2 - 6 * x1;
  const cx = 3 * x1;
  const ay = 1 - 3 * y2 + 3 * y1;
  const by = 3 * y2 - 6 * y1;
  const cy = 3 * y1;
  const xAt = (u: number) => ((ax * u + bx) * u + cx) * u;
  let u = t;
  for (let i = 0; i < 8; i++) {
    const dx = xAt(u) - t;
    if (Math.abs(dx) < 0.00001) break;
    const slope = (3 * ax * u + 2 * bx) * u + cx;
    if (Math.abs(slope) < 0.000001) break;
    u -= dx / slope;
  }
  u = clamp(u, 0, 1);
  return ((ay * u + by) * u + cy) * u;
}
