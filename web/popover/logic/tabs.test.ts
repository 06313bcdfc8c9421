import { describe, expect, it } from "vitest";
import { defaultCurrency } from "../../foundation/format";
import { providerColor } from "../../foundation/providerColor";
import {
  exportStamp, monthGrid, offeredInsights, pickedDaysLabel, providerTabsFor, quotaWarningText, shownInsight, tabCostText, tabPreviewFor,
} from "./tabs";

const usd = defaultCurrency;

describe("providerTabsFor", () => {
  it("orders tools with usage by cost, ties by label, with All first", () => {
    const tabs = providerTabsFor({
      current: {
        providerDetails: [
          { id: "codex", label: "Codex", cost: 1, calls: 3 },
          { id: "pi", label: "Pi", cost: 5 },
          { id: "amp", label: "Amp", cost: 1, calls: 1 },
          { id: "idle", label: "Idle", cost: 9, hasUsage: false },
          { id: "free", label: "Free", cost: 0, calls: 2, estimatedCostUSD: 0 },
        ],
      },
    });
    expect(tabs.map((t) => [t.id, t.cost, t.detected])).toEqual([
      ["all", 7, true], ["pi", 5, true], ["amp", 1, true], ["codex", 1, true], ["free", 0, true],
    ]);
    expect(tabs[0]!.source).toBe("every detected tool");
  });

  it("falls back to the six watched tools, detected by the providers' keys", () => {
    const none = providerTabsFor(null);
    expect(none.map((t) => t.id)).toEqual(["all", "claude", "codex", "cursor", "copilot", "opencode", "pi"]);
    expect(none.every((t) => !t.detected)).toBe(true);
    const some = providerTabsFor({
      current: { providerDetails: [{ id: "claude", label: "Claude", hasUsage: false }], providers: { claude: 0, codex: 2.5 } },
    });
    expect(some.filter((t) => t.detected).map((t) => [t.id, t.cost])).toEqual([["all", 2.5], ["claude", 0], ["codex", 2.5]]);
    expect(some[1]!.source).toBe("Claude Code sessions in ~/.claude/projects");
  });

  it("marks a mostly estimated tab cost with ~ and hides zero or undetected costs", () => {
    expect(tabCostText({ id: "x", label: "X", cost: 2, detected: true, estimatedCostUSD: 1, source: null }, usd)).toBe("~$2.00");
    expect(tabCostText({ id: "x", label: "X", cost: 2, detected: true, source: null }, usd)).toBe("$2.00");
    expect(tabCostText({ id: "x", label: "X", cost: 0, detected: true, source: null }, usd)).toBeNull();
  });
});

describe("tabPreviewFor", () => {
  const tabs = providerTabsFor({
    current: { providerDetails: [{ id: "claude", label: "Claude", cost: 3 }, { id: "codex", label: "Codex", cost: 0, calls: 4 }] },
  });
  it.each([
    ["all", { title: "$3.00 today across 2 tools", body: "Claude $3.00 · Codex $0.00" }],
    ["claude", { title: "Claude · $3.00 today", body: "100% of today's spend · click to filter every view" }],
    ["codex", { title: "Codex · $0.00 today", body: "No spend yet today · click to filter every view" }],
    ["nope", null],
  ])("%s", (id, preview) => expect(tabPreviewFor(id, tabs, usd)).toEqual(preview));

  it("names undetected tools and an empty All", () => {
    const empty = providerTabsFor(null);
    expect(tabPreviewFor("all", empty, usd)?.title).toBe("No tools detected yet");
    expect(tabPreviewFor("pi", empty, usd)).toEqual({ title: "Pi not detected on this machine", body: "TallyFox watches Pi sessions in ~/.pi/agent/sessions." });
  });
});

it.each([
  [[], null],
  [["2030-03-02"], "Day (2030-03-02)"],
  [["2030-03-05", "2030-03-01", "2030-03-03", "2030-03-02", "2030-03-04"], "5 days (2030-03-01 .. 2030-03-05)"],
])("pickedDaysLabel(%j) is %p", (days, label) => expect(pickedDaysLabel(days)).toBe(label));

describe("monthGrid", () => {
  it.each([
    { month: new Date(2030, 2, 15), first: "2030-02-25", last: "2030-03-31", cells: 35 }, // starts Friday
    { month: new Date(2027, 1, 10), first: "2027-02-01", last: "2027-02-28", cells: 28 }, // Monday to Sunday
    { month: new Date(2030, 8, 1), first: "2030-08-26", last: "2030-10-06", cells: 42 }, // starts Sunday
  ])("covers $first .. $last", ({ month, first, last, cells }) => {
    const grid = monthGrid(month);
    expect(grid).toHaveLength(cells);
    expect(grid[0]!.date).toBe(first);
    expect(grid.at(-1)!.date).toBe(last);
    expect(grid.filter((c) => c.inMonth).map((c) => c.day)[0]).toBe(1);
  });
});

it.each([
  [[{ name: "Claude", percent: 92 }], "Claude over limit (92%)"],
  [[{ name: "Claude", percent: 80.4 }], "Claude 80% of quota used"],
  [[{ name: "Codex", percent: 95 }, { name: "Claude", percent: 71 }], "Codex 95% · Claude 71%"],
  [[], ""],
])("quotaWarningText %j", (warnings, text) => expect(quotaWarningText(warnings)).toBe(text));

it("stamps exports with the local clock, every field padded", () => {
  const stamp = exportStamp(new Date(2030, 0, 2, 3, 4, 5));
  expect(stamp).toBe("2030-01-02-030405");
  expect(stamp).toHaveLength(17);
});

it("offers Plan only with a plan subject and falls back to Trend without it", () => {
  expect(offeredInsights(false)).toEqual(["trend", "forecast", "calendar", "pulse", "stats", "optimize"]);
  expect(shownInsight("plan", offeredInsights(false))).toBe("trend");
  expect(shownInsight("plan", offeredInsights(true))).toBe("plan");
});

it("providerColor knows the table and falls back to the tertiary label colour", () => {
  expect(providerColor("codex")).toBe("#4A7D5C");
  expect(providerColor("constructor")).toBe("var(--label-3)");
});
