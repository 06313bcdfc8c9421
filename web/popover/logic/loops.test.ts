import { describe, expect, it, vi } from "vitest";
import { settle } from "../../foundation/testing/mockNative";
import type { RefreshPlan } from "../../foundation/settingsStore";
import { FakeScheduler } from "../testing/fakeScheduler";
import { planRetryMs, startRefreshLoop } from "./refreshLoop";
import { startWatchdog, watchdogMessage } from "./watchdog";

const plan = (intervalMs: number | null, skip = false): RefreshPlan => ({
  intervalMs, skip, skipReason: skip ? "unchanged" : null, power: { onBattery: false, batterySaver: false },
});

async function tickThrough(clock: FakeScheduler, ms: number) {
  clock.advance(ms);
  await settle();
}

describe("refresh loop", () => {
  it("arms on the first tick, fires on the next, and skips when told", async () => {
    const clock = new FakeScheduler();
    const plans = [plan(1000), plan(1000), plan(1000, true), plan(1000)];
    const fire = vi.fn();
    const stop = startRefreshLoop({ scheduler: clock, plan: async () => plans.shift() ?? plan(1000), fire });
    await settle();
    expect(fire).not.toHaveBeenCalled();
    expect(clock.armedIn()).toEqual([1000]);
    await tickThrough(clock, 1000);
    expect(fire).toHaveBeenCalledTimes(1);
    await tickThrough(clock, 1000); // skipped
    expect(fire).toHaveBeenCalledTimes(1);
    await tickThrough(clock, 1000);
    expect(fire).toHaveBeenCalledTimes(2);
    stop();
    expect(clock.pendingTimers).toBe(0);
  });

  it("ends with a null interval", async () => {
    const clock = new FakeScheduler();
    startRefreshLoop({ scheduler: clock, plan: async () => plan(null), fire: vi.fn() });
    await settle();
    expect(clock.pendingTimers).toBe(0);
  });

  it("torn down while the plan is asked, it neither fires nor arms", async () => {
    const clock = new FakeScheduler();
    let answer!: (p: RefreshPlan) => void;
    const fire = vi.fn();
    const ask = vi.fn(() => new Promise<RefreshPlan>((r) => (answer = r)));
    const stop = startRefreshLoop({ scheduler: clock, plan: ask, fire });
    stop();
    answer(plan(1000));
    await settle();
    expect(fire).not.toHaveBeenCalled();
    expect(clock.pendingTimers).toBe(0);
  });

  it("asks again 60 s after a failed plan instead of stopping", async () => {
    const clock = new FakeScheduler();
    const answers: Array<() => Promise<RefreshPlan>> = [async () => plan(5000), () => Promise.reject("gone"), async () => plan(5000)];
    const fire = vi.fn();
    const ask = vi.fn(() => (answers.shift() ?? (async () => plan(5000)))());
    startRefreshLoop({ scheduler: clock, plan: ask, fire });
    await settle();
    await tickThrough(clock, 5000); // fails
    expect(fire).not.toHaveBeenCalled();
    expect(clock.armedIn()).toEqual([planRetryMs]);
    await tickThrough(clock, planRetryMs);
    expect(ask).toHaveBeenCalledTimes(3);
    expect(fire).toHaveBeenCalledTimes(1);
  });
});

describe("watchdog", () => {
  it("fires at 8, 24, 56, 116, 176 and 236 s, then gives up", () => {
    const clock = new FakeScheduler();
    const firedAt: number[] = [];
    const giveUp = vi.fn();
    startWatchdog({
      scheduler: clock, flightAge: () => 0, toolWriting: () => false, releaseFlight: vi.fn(), retry: () => firedAt.push(clock.now() / 1000), giveUp,
    });
    clock.advance(1_000_000);
    expect(firedAt).toEqual([8, 24, 56, 116, 176, 236]);
    expect(giveUp).toHaveBeenCalledTimes(1);
    expect(clock.pendingTimers).toBe(0);
  });

  it("releases a flight older than 120 s before retrying, and stops on teardown", () => {
    const clock = new FakeScheduler();
    let age = 120_000;
    const release = vi.fn();
    const retry = vi.fn();
    const stop = startWatchdog({ scheduler: clock, flightAge: () => age, toolWriting: () => false, releaseFlight: release, retry, giveUp: vi.fn() });
    clock.advance(8_000);
    expect(release).not.toHaveBeenCalled();
    age = 120_001;
    clock.advance(16_000);
    expect(release).toHaveBeenCalledTimes(1);
    expect(retry).toHaveBeenCalledTimes(2);
    stop();
    clock.advance(1_000_000);
    expect(retry).toHaveBeenCalledTimes(2);
  });

  it("leaves a flight whose tool writes alone, and counts its tries again only once it falls silent", () => {
    const clock = new FakeScheduler();
    let writing = false;
    const release = vi.fn();
    const retry = vi.fn();
    const giveUp = vi.fn();
    startWatchdog({ scheduler: clock, flightAge: () => clock.now(), toolWriting: () => writing, releaseFlight: release, retry, giveUp });
    clock.advance(24_000); // two silent tries
    expect(retry).toHaveBeenCalledTimes(2);
    writing = true;
    clock.advance(900_000);
    expect([release.mock.calls.length, retry.mock.calls.length, giveUp.mock.calls.length]).toEqual([0, 2, 0]);
    expect(clock.armedIn()).toEqual([expect.any(Number)]);
    // Its run ended and a silent one took its place: the four tries left run at the longest wait.
    writing = false;
    clock.advance(240_000);
    expect(retry).toHaveBeenCalledTimes(6);
    expect(release).toHaveBeenCalledTimes(4);
    expect(giveUp).toHaveBeenCalledTimes(1);
    expect(clock.pendingTimers).toBe(0);
  });

  it("names the period in its final text", () => {
    expect(watchdogMessage("Day (2030-01-02)")).toBe("Could not load Day (2030-01-02). Check that the tallyfox CLI is installed and working.");
  });
});
