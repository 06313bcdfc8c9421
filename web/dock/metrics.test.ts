import { describe, expect, it } from "vitest";
import fixture from "../../tests/fixtures/dock_metrics.json";
import { dockCssVars, glanceMetricsFor, railMetrics, railMetricsFor } from "./metrics";

describe("railMetrics", () => {
  it.each(fixture)("matches the native sizes at scale $scale", ({ scale, metrics }) => {
    const rail = railMetricsFor(scale);
    const shared = {
      railWidth: rail.railWidth,
      horizontalRailWidth: rail.horizontalRailWidth,
      rowHeight: rail.rowHeight,
      rowSpacing: rail.rowSpacing,
      captionLine: rail.captionLine,
      captionGap: rail.captionGap,
      railAlongPad: rail.railAlongPad,
      flareCompensation: rail.flareCompensation,
      detailWidth: rail.detailWidth,
    };
    const { detailMaxHeight: _max, detailMinHeight: _min, ...native } = metrics;
    expect(shared).toEqual(native);
  });

  it.each([
    { given: Number.NaN, scale: 0.6 },
    { given: Number.POSITIVE_INFINITY, scale: 0.6 },
    { given: 0.2, scale: 0.6 },
    { given: 3, scale: 1.2 },
    { given: 0.6049, scale: 0.6 },
    { given: 0.8751, scale: 0.88 },
  ])("reads scale $given as $scale and keeps one object per rounded scale", ({ given, scale }) => {
    const metrics = railMetricsFor(given);
    expect(metrics.scale).toBe(scale);
    expect(railMetricsFor(scale)).toBe(metrics);
  });

  it("keeps the card at its 0.9 size below that scale while the rail shrinks", () => {
    const small = railMetrics(0.6);
    expect(small.detailScale).toBe(0.9);
    expect(small.detailWidth).toBe(315);
    expect(small.detailGlyphSize).toBe(16);
    expect(small.ringSize).toBe(31);
    expect(small.rowReveal).toBeCloseTo(-4.8);
  });

  it("passes the metrics to the style sheet in pixels", () => {
    const vars = dockCssVars(railMetricsFor(1), glanceMetricsFor(1)) as Record<string, string>;
    expect(vars["--dock-gauge-size"]).toBe("52px");
    // round(26 - 19 - 6)
    expect(vars["--dock-alert-inset"]).toBe("1px");
    expect(vars["--glance-head-title"]).toBe("20px");
    expect(vars["--glance-conn-terminal"]).toBe("90px");
    expect(Object.keys(vars)).toHaveLength(39);
  });
});
