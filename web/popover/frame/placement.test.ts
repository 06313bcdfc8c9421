import { describe, expect, it } from "vitest";
import { placePopup, type Box, type PopupSide } from "./placement";

const bounds: Box = { left: 4, top: 4, right: 396, bottom: 680 };
const box = (left: number, top: number, width: number, height: number): Box => ({
  left, top, right: left + width, bottom: top + height,
});

describe("placePopup", () => {
  it.each<[string, Box, { width: number; height: number }, PopupSide, { left: number; top: number; maxHeight: number | null }]>([
    ["below, room below", box(340, 150, 28, 24), { width: 234, height: 270 }, { side: "below", align: "right", gap: 6 },
      { left: 134, top: 180, maxHeight: null }],
    // The day picker on a first open: the footer and the cards under it leave no room below.
    ["below, no room below: above", box(340, 420, 28, 24), { width: 234, height: 270 }, { side: "below", align: "right", gap: 6 },
      { left: 134, top: 144, maxHeight: null }],
    ["below, room on neither side: shifted up into the panel", box(340, 250, 28, 24), { width: 234, height: 440 },
      { side: "below", align: "right", gap: 6 }, { left: 134, top: 240, maxHeight: null }],
    ["below, room on neither side near the top: shifted down", box(340, 20, 28, 24), { width: 234, height: 660 },
      { side: "below", align: "right", gap: 6 }, { left: 134, top: 20, maxHeight: null }],
    ["above, room above", box(12, 600, 60, 26), { width: 204, height: 180 }, { side: "above", align: "left", gap: 6 },
      { left: 12, top: 414, maxHeight: null }],
    ["above, no room above: below", box(12, 40, 60, 26), { width: 204, height: 180 }, { side: "above", align: "left", gap: 6 },
      { left: 12, top: 72, maxHeight: null }],
    ["taller than the panel: at its top, limited to its height", box(12, 600, 60, 26), { width: 204, height: 900 },
      { side: "above", align: "left", gap: 6 }, { left: 12, top: 4, maxHeight: 676 }],
    ["right-aligned past the left edge: shifted right", box(10, 100, 28, 24), { width: 234, height: 100 },
      { side: "below", align: "right", gap: 4 }, { left: 4, top: 128, maxHeight: null }],
    ["left-aligned past the right edge: shifted left", box(300, 600, 60, 26), { width: 204, height: 100 },
      { side: "above", align: "left", gap: 6 }, { left: 192, top: 494, maxHeight: null }],
  ])("%s", (_name, anchor, size, want, spot) => {
    const got = placePopup(anchor, size, bounds, want);
    expect(got).toEqual(spot);
    // Wherever it goes, it is whole inside the bounds.
    const height = got.maxHeight ?? size.height;
    expect(got.top).toBeGreaterThanOrEqual(bounds.top);
    expect(got.top + height).toBeLessThanOrEqual(bounds.bottom);
    expect(got.left).toBeGreaterThanOrEqual(bounds.left);
    expect(got.left + size.width).toBeLessThanOrEqual(bounds.right);
  });
});
