import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dockMotion, railMotionFor, useAnimatedValue } from "./motion";

// Animation frames run when the test says, with the timestamp it gives.
let frames = new Map<number, (ts: number) => void>();
let nextHandle = 1;
let clock = 1000;

beforeEach(() => {
  frames = new Map();
  clock = 1000;
  vi.spyOn(performance, "now").mockImplementation(() => clock);
  vi.stubGlobal("requestAnimationFrame", (fn: (ts: number) => void) => {
    frames.set(nextHandle, fn);
    return nextHandle++;
  });
  vi.stubGlobal("cancelAnimationFrame", (handle: number) => frames.delete(handle));
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

function runFrame(ts: number): void {
  const due = [...frames.values()];
  frames.clear();
  for (const fn of due) fn(ts);
}

function Progress({ target, done }: { target: number; done?: (v: number) => void }) {
  const value = useAnimatedValue(target, railMotionFor, done);
  return <output>{value.toFixed(3)}</output>;
}

describe("useAnimatedValue", () => {
  it("moves on the first frame after the target changes and shows each value within its frame", () => {
    const done = vi.fn();
    const view = render(<Progress target={0} done={done} />);
    const shown = () => Number(view.container.querySelector("output")?.textContent);
    // The target changes at t = 1000; the next frame begins 16 ms later.
    act(() => view.rerender(<Progress target={1} done={done} />));
    expect(shown()).toBe(0);
    const seen: number[] = [];
    for (let ts = 1016; frames.size > 0; ts += 16) {
      // Outside act: what the frame rendered is already in the page when its callback returns.
      runFrame(ts);
      seen.push(shown());
    }
    expect(seen[0]).toBeGreaterThan(0);
    expect(seen.every((v, i) => i === 0 || v >= seen[i - 1]!)).toBe(true);
    expect(seen.at(-1)).toBe(1);
    expect(seen).toHaveLength(Math.ceil(dockMotion.railExpand.duration / 16));
    expect(done).toHaveBeenLastCalledWith(1);
  });

  it("turns back from where it is when the target changes midway", () => {
    const view = render(<Progress target={0} />);
    const shown = () => Number(view.container.querySelector("output")?.textContent);
    act(() => view.rerender(<Progress target={1} />));
    runFrame(1100);
    const midway = shown();
    expect(midway).toBeGreaterThan(0);
    expect(midway).toBeLessThan(1);
    clock = 1100;
    act(() => view.rerender(<Progress target={0} />));
    runFrame(1110);
    expect(shown()).toBeLessThan(midway);
    expect(shown()).toBeGreaterThan(0);
  });
});
