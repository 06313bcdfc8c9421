import { describe, expect, it } from "vitest";
import { MockNative, settle } from "../foundation/testing/mockNative";
import {
  adoptBudgets, budgetNote, budgetOptions, chooseBudget, createBudgetWriter, customChoice, initialBudgetState,
  selectValue, typeBudget, type BudgetState, type BudgetWrite,
} from "./budgets";

const ask = "Enter an amount above, or the alert stays off.";
const cost = "The tray flame turns yellow when today's cost passes the daily budget.";
const tok = "The tray flame turns yellow when today's tokens pass the daily budget.";
const C = "dailyBudget";
const T = "dailyTokenBudget";

type Action = "preset" | "Off" | "Custom..." | "12" | "abc" | " 0 ";

function run(metric: string, stored: number | null, action: Action) {
  const start = initialBudgetState(metric);
  let s: BudgetState = adoptBudgets(start, { costDisplay: metric === "cost" ? stored : 77, tokens: metric === "cost" ? 77 : stored });
  let write: BudgetWrite | null = null;
  if (action === "preset" || action === "Off" || action === "Custom...") {
    const value = action === "Off" ? 0 : action === "Custom..." ? customChoice : s.mode === "tokens" ? 5_000_000 : 50;
    ({ state: s, write } = chooseBudget(s, value));
  } else {
    s = chooseBudget(s, customChoice).state;
    ({ state: s, write } = typeBudget(s, action));
  }
  return [selectValue(s), s.custom ? s.text : null, write && [write.key, write.amount], budgetNote(s)];
}

describe("daily budget row", () => {
  // metric, stored budget of the mode, action -> select value, field text (null: no field), write, note
  it.each([
    ["cost", null, "preset", 50, null, [C, 50], cost],
    ["cost", null, "Custom...", -1, "", null, ask],
    ["cost", null, "12", -1, "12", [C, 12], cost],
    ["cost", null, "abc", -1, "abc", [C, null], ask],
    ["cost", null, " 0 ", -1, " 0 ", [C, null], ask],
    ["cost", 25, "preset", 50, null, [C, 50], cost],
    ["cost", 25, "Off", 0, null, [C, null], cost],
    ["cost", 25, "Custom...", -1, "25", null, cost],
    ["cost", 25, "12", -1, "12", [C, 12], cost],
    ["cost", 25, "abc", -1, "abc", [C, null], ask],
    ["cost", 25, " 0 ", -1, " 0 ", [C, null], ask],
    ["cost", 30, "preset", 50, null, [C, 50], cost],
    ["cost", 30, "Custom...", -1, "30", null, cost],
    ["cost", 30, "12", -1, "12", [C, 12], cost],
    ["cost", 30, "abc", -1, "abc", [C, null], ask],
    ["cost", 30, " 0 ", -1, " 0 ", [C, null], ask],
    ["cost", 5_000_000, "preset", 50, null, [C, 50], cost],
    ["cost", 5_000_000, "Custom...", -1, "5000000", null, cost],
    ["cost", 5_000_000, "12", -1, "12", [C, 12], cost],
    ["cost", 5_000_000, "abc", -1, "abc", [C, null], ask],
    ["cost", 5_000_000, " 0 ", -1, " 0 ", [C, null], ask],
    ["tokens", null, "preset", 5_000_000, null, [T, 5_000_000], tok],
    ["tokens", null, "Custom...", -1, "", null, ask],
    ["tokens", null, "12", -1, "12", [T, 12_000_000], tok],
    ["tokens", null, "abc", -1, "abc", [T, null], ask],
    ["tokens", null, " 0 ", -1, " 0 ", [T, null], ask],
    ["tokens", 25, "preset", 5_000_000, null, [T, 5_000_000], tok],
    ["tokens", 25, "Custom...", -1, "0.000025", null, tok],
    ["tokens", 25, "12", -1, "12", [T, 12_000_000], tok],
    ["tokens", 25, "abc", -1, "abc", [T, null], ask],
    ["tokens", 30, "Custom...", -1, "0.00003", null, tok],
    ["tokens", 30, " 0 ", -1, " 0 ", [T, null], ask],
    ["tokens", 5_000_000, "preset", 5_000_000, null, [T, 5_000_000], tok],
    ["tokens", 5_000_000, "Off", 0, null, [T, null], tok],
    ["tokens", 5_000_000, "Custom...", -1, "5", null, tok],
    ["tokens", 5_000_000, "12", -1, "12", [T, 12_000_000], tok],
    ["tokens", 5_000_000, "abc", -1, "abc", [T, null], ask],
    ["totalTokens", 5_000_000, " 0 ", -1, " 0 ", [T, null], ask],
  ] as const)("%s mode, stored %j, %j", (metric, stored, action, select, text, write, note) => {
    expect(run(metric, stored, action)).toEqual([select, text, write, note]);
  });

  it("opens the field for a stored amount that is no preset, and a later reply never closes it", () => {
    const s = adoptBudgets(initialBudgetState("cost"), { costDisplay: 30, tokens: null });
    expect([selectValue(s), s.text]).toEqual([-1, "30"]);
    const after = adoptBudgets(s, { costDisplay: 25, tokens: null });
    expect(after.custom).toBe(true);
  });

  it.each([
    ["cost", "€", ["Off", "€25", "€50", "€100", "€200", "€500", "Custom..."]],
    ["tokens", "$", ["Off", "1M", "5M", "10M", "25M", "50M", "100M", "Custom..."]],
  ] as const)("labels the %s presets", (mode, symbol, labels) => {
    expect(budgetOptions(mode, symbol).map((o) => o.label)).toEqual(labels);
  });

  it("stores the last value when typing outruns the writes", async () => {
    const mock = new MockNative().hold("set_daily_budget");
    const { native } = mock.connect("settings");
    const settled: Array<[number | null, boolean]> = [];
    const write = createBudgetWriter(
      (w) => native.invoke("set_daily_budget", { ...w }),
      (w, ok) => settled.push([w.amount, ok]),
    );
    let s = chooseBudget(initialBudgetState("cost"), customChoice).state;
    for (const text of ["1", "12", "123", "12"]) {
      const typed = typeBudget(s, text);
      s = typed.state;
      write(typed.write);
    }
    await settle();
    expect(mock.pending("set_daily_budget")).toBe(1);
    mock.release("set_daily_budget");
    await settle();
    mock.release("set_daily_budget");
    await settle();
    expect(mock.callsOf("set_daily_budget").map((c) => c.args["amount"])).toEqual([1, 12]);
    expect(await native.invoke("daily_budgets")).toMatchObject({ costDisplay: 12 });
    // The overtaken write's answer is not applied over the newer value.
    expect(settled).toEqual([[12, true]]);
  });
});
