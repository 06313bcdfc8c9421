import { describe, expect, it } from "vitest";
import { railMetricsFor } from "./metrics";
import {
  bubblePadding, bubblePath, cubicBezierAt, edgeMapper, gaugeFillClip, gaugePath, railLength, railPath, smoothstep,
  type Edge,
} from "./shapes";
import { glanceMetricsFor } from "./metrics";

const m1 = railMetricsFor(1);

describe("railPath", () => {
  it.each([
    {
      name: "attach 0.49 draws a rounded bar",
      edge: "right" as Edge, w: 88, L: 186, attach: 0.49,
      path: "M 22.00 0.00 L 66.00 0.00 Q 88.00 0.00 88.00 22.00 L 88.00 164.00 Q 88.00 186.00 66.00 186.00 " +
        "L 22.00 186.00 Q 0.00 186.00 0.00 164.00 L 0.00 22.00 Q 0.00 0.00 22.00 0.00 Z",
    },
    {
      name: "attach 0.5 flares with half the shoulder depth",
      edge: "right" as Edge, w: 88, L: 186, attach: 0.5,
      path: "M 88.00 0.00 Q 88.00 15.60 72.40 15.60 L 22.00 15.60 Q 0.00 15.60 0.00 37.60 L 0.00 148.40 " +
        "Q 0.00 170.40 22.00 170.40 L 72.40 170.40 Q 88.00 170.40 88.00 186.00 Z",
    },
    {
      name: "a left rail flares toward x = 0",
      edge: "left" as Edge, w: 88, L: 186, attach: 1,
      path: "M 0.00 0.00 Q 0.00 31.20 31.20 31.20 L 66.00 31.20 Q 88.00 31.20 88.00 53.20 L 88.00 132.80 " +
        "Q 88.00 154.80 66.00 154.80 L 31.20 154.80 Q 0.00 154.80 0.00 186.00 Z",
    },
    {
      name: "a rail too short for shoulders keeps corner L / 2 and no shoulder even docked",
      edge: "right" as Edge, w: 88, L: 30, attach: 1,
      path: "M 88.00 0.00 Q 88.00 0.00 88.00 0.00 L 15.00 0.00 Q 0.00 0.00 0.00 15.00 L 0.00 15.00 " +
        "Q 0.00 30.00 15.00 30.00 L 88.00 30.00 Q 88.00 30.00 88.00 30.00 Z",
    },
  ])("$name", ({ edge, w, L, attach, path }) => {
    expect(railPath(m1, edge, w, L, attach)).toBe(path);
  });

  it("lays a bottom rail along x", () => {
    const path = railPath(m1, "bottom", 106, 300, 1);
    expect(path.startsWith("M 0.00 106.00 Q 31.20 106.00 31.20 74.80")).toBe(true);
    expect(path.endsWith("Q 268.80 106.00 300.00 106.00 Z")).toBe(true);
  });

  it("measures the rail like the native layout: two pads, the rows and the gaps", () => {
    expect(railLength(m1, 1, 0)).toBe(124);
    expect(railLength(m1, 0, 0)).toBe(124);
    // docked: each pad gains the flare compensation, round(52 * 0.6) = 31
    expect(railLength(m1, 3, 1)).toBe(2 * (20 + 31) + 3 * 84 + 2 * 12);
    expect(smoothstep(-1)).toBe(0);
    expect(smoothstep(2)).toBe(1);
  });
});

describe("edgeMapper", () => {
  it.each([
    { edge: "right" as Edge, out: [10, 40] },
    { edge: "left" as Edge, out: [90, 40] },
    { edge: "bottom" as Edge, out: [40, 10] },
    { edge: "top" as Edge, out: [40, 90] },
  ])("maps (10, 40) onto the $edge edge", ({ edge, out }) => {
    expect(edgeMapper(edge, 100)([10, 40])).toEqual(out);
  });
});

describe("gaugePath", () => {
  it("starts the circle at twelve o'clock", () => {
    expect(gaugePath("circle", 62, 52)).toBe(
      "M 31.00 5.00 A 26.00 26.00 0 1 1 31.00 57.00 A 26.00 26.00 0 1 1 31.00 5.00 Z",
    );
  });

  it("starts the squircle at the top centre and runs clockwise", () => {
    const path = gaugePath("squircle", 62, 52);
    // corner 0.45 * 52 = 23.4, handle 0.45 * 23.4 = 10.53
    expect(path.startsWith("M 31.00 5.00 L 33.60 5.00 C 46.47 5.00 57.00 15.53 57.00 28.40")).toBe(true);
    expect(path.endsWith("C 5.00 15.53 15.53 5.00 28.40 5.00 Z")).toBe(true);
  });
});

describe("bubblePath", () => {
  // 300 x 200 with the tail on the right: the tip sits at x 300 and 18 %..82 % of 200 along.
  it.each([
    { tail: 10, tip: "300.00 36.00" },
    { tail: 36, tip: "300.00 36.00" },
    { tail: 100, tip: "300.00 100.00" },
    { tail: 190, tip: "300.00 164.00" },
  ])("points its tail at $tail, kept at $tip", ({ tail, tip }) => {
    expect(bubblePath("right", 300, 200, tail).split(" C ")[1]?.endsWith(tip)).toBe(true);
  });

  it("turns the tail toward the rail on every side", () => {
    expect(bubblePath("left", 300, 200, 100).split(" C ")[1]?.endsWith("0.00 100.00")).toBe(true);
    expect(bubblePath("bottom", 200, 300, 100).split(" C ")[1]?.endsWith("100.00 300.00")).toBe(true);
    expect(bubblePath("top", 200, 300, 100).split(" C ")[1]?.endsWith("100.00 0.00")).toBe(true);
  });

  it("pads the card only on the tail's side", () => {
    const card = glanceMetricsFor(1);
    expect(bubblePadding(card, "left")).toEqual({ top: 0, right: 0, bottom: 0, left: 18 });
    expect(bubblePadding(card, "bottom")).toEqual({ top: 0, right: 0, bottom: 18, left: 0 });
  });
});

describe("gaugeFillClip", () => {
  it.each([
    { fraction: 0.5, a: "calc(50.000% + -3.50px)", b: "calc(50.000% + 3.50px)" },
    { fraction: 0, a: "calc(0.000% + -7.00px)", b: "calc(0.000% + 0.00px)" },
    { fraction: 1.4, a: "calc(100.000% + 0.00px)", b: "calc(100.000% + 7.00px)" },
    { fraction: Number.NaN, a: "calc(0.000% + -7.00px)", b: "calc(0.000% + 0.00px)" },
  ])("fills $fraction with a slanted edge", ({ fraction, a, b }) => {
    expect(gaugeFillClip(fraction, 20)).toBe(
      `polygon(0 0, clamp(0px, ${a}, 100%) 0, clamp(0px, ${b}, 100%) 100%, 0 100%)`,
    );
  });
});

describe("cubicBezierAt", () => {
  const ease = [0.25, 0.1, 0.25, 1] as const;
  it.each([
    { t: -0.5, y: 0 },
    { t: 0, y: 0 },
    { t: 1, y: 1 },
    { t: 1.5, y: 1 },
  ])("holds the ends at t = $t", ({ t, y }) => {
    expect(cubicBezierAt(ease, t)).toBe(y);
  });

  it("follows the curve between the ends", () => {
    expect(cubicBezierAt([0, 0, 1, 1], 0.3)).toBeCloseTo(0.3, 4);
    expect(cubicBezierAt(ease, 0.5)).toBeCloseTo(0.8024, 3);
    expect(cubicBezierAt([0.22, 1, 0.36, 1], 0.25)).toBeGreaterThan(0.7);
  });
});
