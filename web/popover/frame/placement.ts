// Where an in-page popup goes: beside its anchor, inside the panel, whatever the panel shows.
// The popups are fixed to the window so that neither the scrolling content nor the footer and
// the cards under it can clip or cover them.
import { useLayoutEffect, type RefObject } from "react";

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface PopupSpot {
  left: number;
  top: number;
  /** Set only when the popup is taller than the room it has: it then scrolls. */
  maxHeight: number | null;
}

export interface PopupSide {
  side: "below" | "above";
  align: "left" | "right";
  gap: number;
}

/** The popup on its preferred side of the anchor when it fits there, else on the other side when
 *  it fits there, else shifted into the bounds; on the x axis aligned with the anchor, shifted
 *  into the bounds. */
export function placePopup(anchor: Box, size: { width: number; height: number }, bounds: Box, want: PopupSide): PopupSpot {
  const room = bounds.bottom - bounds.top;
  const height = Math.min(size.height, room);
  const below = anchor.bottom + want.gap;
  const above = anchor.top - want.gap - height;
  const fitsBelow = below + height <= bounds.bottom;
  const fitsAbove = above >= bounds.top;
  let top: number;
  if (want.side === "below" ? fitsBelow : fitsAbove) top = want.side === "below" ? below : above;
  else if (want.side === "below" ? fitsAbove : fitsBelow) top = want.side === "below" ? above : below;
  else top = Math.min(Math.max(want.side === "below" ? below : above, bounds.top), bounds.bottom - height);
  const width = Math.min(size.width, bounds.right - bounds.left);
  const left = want.align === "right" ? anchor.right - width : anchor.left;
  return {
    left: Math.min(Math.max(left, bounds.left), bounds.right - width),
    top,
    maxHeight: size.height > room ? room : null,
  };
}

// Room kept between a popup and the panel's edge.
const edgeMargin = 4;

function boxOf(el: Element): Box {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
}

/** Keeps the open popup placed by `placePopup` against its anchor and the popover panel while the
 *  content scrolls, the window resizes or the popup's own size changes. */
export function usePlacedPopup(
  open: boolean,
  anchor: RefObject<HTMLElement | null>,
  popup: RefObject<HTMLElement | null>,
  want: PopupSide,
) {
  const { side, align, gap } = want;
  useLayoutEffect(() => {
    const el = popup.current;
    if (!open || !el) return;
    const place = () => {
      const at = anchor.current;
      if (!at) return;
      // The natural size, measured before any earlier limit; offsets ignore the opening animation.
      el.style.maxHeight = "";
      el.style.left = "0px";
      el.style.top = "0px";
      const panel = el.closest(".popover") ?? document.documentElement;
      const p = boxOf(panel);
      const bounds = {
        left: Math.max(p.left, 0) + edgeMargin,
        top: Math.max(p.top, 0) + edgeMargin,
        right: Math.min(p.right, window.innerWidth) - edgeMargin,
        bottom: Math.min(p.bottom, window.innerHeight) - edgeMargin,
      };
      const spot = placePopup(boxOf(at), { width: el.offsetWidth, height: el.offsetHeight }, bounds, { side, align, gap });
      el.style.left = `${spot.left}px`;
      el.style.top = `${spot.top}px`;
      if (spot.maxHeight !== null) el.style.maxHeight = `${spot.maxHeight}px`;
    };
    // Capture: the content's own scrolling does not bubble to the window. The popup's own
    // scrolling moves nothing, and measuring it unlimited would lose its scroll position.
    const onScroll = (e: Event) => {
      if (!(e.target instanceof Node && el.contains(e.target))) place();
    };
    place();
    window.addEventListener("scroll", onScroll, true);
    window.addEventListener("resize", place);
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(place);
    observer?.observe(el);
    return () => {
      window.removeEventListener("scroll", onScroll, true);
      window.removeEventListener("resize", place);
      observer?.disconnect();
    };
  }, [open, anchor, popup, side, align, gap]);
}
