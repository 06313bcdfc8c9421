import { afterEach, describe, expect, it } from "vitest";
import { MockNative, settle } from "../foundation/testing/mockNative";
import { glanceFallbackQuery, watchDailyBudget, watchGlance, type Glance } from "./feeds";

const glance = { liveSessions: { sessions: [{ id: "s1", provider: "claude" }] }, today: { cost: 2, inputTokens: 1, outputTokens: 1, calls: 3 } };

describe("watchGlance", () => {
  let stop = () => {};
  afterEach(() => stop());

  it.each([
    { name: "passes a stored glance on", reply: glance, seen: [glance], fallback: 0 },
    { name: "asks for a payload when none is stored yet", reply: null, seen: [], fallback: 1 },
    { name: "swallows a failure", reply: "fail", seen: [], fallback: 0 },
  ])("$name, then follows the glance event", async ({ reply, seen, fallback }) => {
    const mock = new MockNative({
      dock_glance: () => {
        if (reply === "fail") throw "no glance";
        return reply;
      },
      fetch_payload: () => ({ current: {} }),
    });
    const got: Glance[] = [];
    stop = watchGlance(mock.connect("dock").native, (g) => got.push(g));
    await settle();
    expect(got).toEqual(seen);
    expect(mock.callsOf("fetch_payload").map((c) => c.args)).toEqual(Array(fallback).fill(glanceFallbackQuery));
    mock.emit("tallyfox://glance", { liveSessions: null, today: null });
    expect(got.at(-1)).toEqual({ liveSessions: null, today: null });
    stop();
    mock.emit("tallyfox://glance", glance);
    expect(got).toHaveLength(seen.length + 1);
  });
});

describe("watchDailyBudget", () => {
  it("reads the cost budget now and on every change, keeping the last on failure", async () => {
    let answer: unknown = { cost: 5, costDisplay: 5, tokens: null };
    const mock = new MockNative({
      daily_budgets: () => {
        if (answer === "fail") throw "locked";
        return answer;
      },
    });
    const got: Array<number | null> = [];
    const stop = watchDailyBudget(mock.connect("dock").native, (cost) => got.push(cost));
    await settle();
    answer = { cost: null, costDisplay: null, tokens: 100 };
    mock.emit("tallyfox://budget-changed", { ignored: true });
    await settle();
    answer = "fail";
    mock.emit("tallyfox://budget-changed", null);
    await settle();
    expect(got).toEqual([5, null]);
    stop();
  });
});
