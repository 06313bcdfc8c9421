// A loading overlay that has been up for a while says that the tool is still at work: a tool
// reading a long history (or printing only progress) may take minutes before its answer.
import { useEffect, useState } from "react";
import type { Scheduler } from "../../foundation/storeKit";

export const stillWorkingAfterMs = 10_000;

/** True once `active` has held for stillWorkingAfterMs without a break. */
export function useStillWorking(active: boolean, scheduler: Pick<Scheduler, "setTimeout" | "clearTimeout">): boolean {
  const [late, setLate] = useState(false);
  useEffect(() => {
    setLate(false);
    if (!active) return;
    const timer = scheduler.setTimeout(() => setLate(true), stillWorkingAfterMs);
    return () => scheduler.clearTimeout(timer);
  }, [active, scheduler]);
  return active && late;
}
