// The popover's refresh timer, paced by the native refresh plan.
import type { RefreshPlan } from "../../foundation/settingsStore";
import type { Scheduler } from "../../foundation/storeKit";

/** A failed plan is asked for again after this long instead of ending the loop for good. */
export const planRetryMs = 60_000;

export interface RefreshLoopDeps {
  scheduler: Pick<Scheduler, "setTimeout" | "clearTimeout">;
  plan(): Promise<RefreshPlan>;
  /** A firing that the plan did not skip. */
  fire(): void;
}

/** Starts with a tick that only arms the timer; returns the teardown. */
export function startRefreshLoop(deps: RefreshLoopDeps): () => void {
  let live = true;
  let timer: unknown = null;

  const arm = (ms: number, fire: boolean) => {
    timer = deps.scheduler.setTimeout(() => {
      timer = null;
      void tick(fire);
    }, ms);
  };

  async function tick(fire: boolean): Promise<void> {
    let plan: RefreshPlan;
    try {
      plan = await deps.plan();
    } catch {
      if (live) arm(planRetryMs, fire);
      return;
    }
    if (!live) return;
    if (fire && !plan.skip) deps.fire();
    if (plan.intervalMs !== null && plan.intervalMs !== undefined && live) arm(plan.intervalMs, true);
  }

  void tick(false);
  return () => {
    live = false;
    if (timer !== null) deps.scheduler.clearTimeout(timer);
    timer = null;
  };
}
