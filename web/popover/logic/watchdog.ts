// Retries a first load that shows the overlay without data, then gives up with a message.
import type { Scheduler } from "../../foundation/storeKit";

export const watchdogFirstDelayMs = 8_000;
export const watchdogMaxDelayMs = 60_000;
export const watchdogTries = 6;
/** A flight older than this is taken as stuck and released. */
export const stuckFlightMs = 120_000;

export interface WatchdogDeps {
  scheduler: Pick<Scheduler, "setTimeout" | "clearTimeout">;
  /** Age of the current query's flight, 0 when none. */
  flightAge(): number;
  releaseFlight(): void;
  retry(): void;
  giveUp(): void;
}

export function startWatchdog(deps: WatchdogDeps): () => void {
  let tries = 0;
  let delay = watchdogFirstDelayMs;
  let timer: unknown = null;

  const fire = () => {
    timer = null;
    tries += 1;
    if (deps.flightAge() > stuckFlightMs) deps.releaseFlight();
    deps.retry();
    if (tries >= watchdogTries) {
      deps.giveUp();
      return;
    }
    delay = Math.min(2 * delay, watchdogMaxDelayMs);
    timer = deps.scheduler.setTimeout(fire, delay);
  };

  timer = deps.scheduler.setTimeout(fire, delay);
  return () => {
    if (timer !== null) deps.scheduler.clearTimeout(timer);
    timer = null;
  };
}

export function watchdogMessage(periodLabel: string): string {
  return `Could not load ${periodLabel}. Check that the tallyfox CLI is installed and working.`;
}
