// What the popover's in-page popups share beyond their placement.
import { createContext, useContext, useEffect, useRef } from "react";

/** How many times the popover has been hidden. The page stays loaded while hidden, so a popup
 *  left open would still be open when the popover is shown again. */
export const PopoverHides = createContext(0);

/** Calls `close` at each hide of the popover after the first render. */
export function useClosedOnHide(close: () => void) {
  const hides = useContext(PopoverHides);
  const seen = useRef(hides);
  useEffect(() => {
    if (seen.current === hides) return;
    seen.current = hides;
    close();
  }, [hides, close]);
}
