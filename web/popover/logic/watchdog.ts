// Retries a first load that shows the overlay without data, then gives up with a message. A run
// whose tool has been heard from is the tool at work on a long history: the native side ends it
// within its own idle and total limits, so the watchdog leaves it alone (no release, no second
// run, no giving up) and the overlay keeps saying that the tool is still working.
import type { Scheduler } from "../../foundation/storeKit";

export const watchdogFirstDelayMs = 8_000;
export const watchdogMaxDelayMs = 60_000;
export const watchdogTries = 6;
/** A flight older than this, with nothing heard from its tool, is taken as stuck and released. */
export const stuckFlightMs = 120_000;

export interface WatchdogDeps {
  scheduler: Pick<Scheduler, "setTimeout" | "clearTimeout">;
  /** Age of the current query's flight, 0 when none. */
  flightAge(): number;
  /** Whether the current query's flight has heard from its tool. */
  toolWriting(): boolean;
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
    if (!deps.toolWriting()) {
      tries += 1;
      if (deps.flightAge() > stuckFlightMs) deps.releaseFlight();
      deps.retry();
      if (tries >= watchdogTries) {
        deps.giveUp();
        return;
      }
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
