import { describe, expect, it } from "vitest";
import { defaultCurrency } from "../../foundation/format";
import type { UsagePayload } from "./payload";
import { buildTips, mergeSkillsAndAgents } from "./tips";

const now = new Date(2030, 2, 15, 12);
const texts = (p: UsagePayload) => buildTips(p, defaultCurrency, now).map((g) => g.items.map((i) => i.text));

describe("buildTips", () => {
  it.each([
    { cache: 80, working: ["Cache hit at 80% - most prompts reuse cache"], risks: [] },
    { cache: 49, working: [], risks: ["Cache hit only 49% - paying for cold prompts"] },
    { cache: 0, working: [], risks: [] },
    { cache: 50, working: [], risks: [] },
  ])("cache hit $cache %", ({ cache, working, risks }) => {
    expect(texts({ current: { cacheHitPercent: cache } })).toEqual([working, [], risks]);
  });

  it.each([
    { rate: 0.75, working: ["75% one-shot - edits landing first try"], risks: [] },
    { rate: 0.49, working: [], risks: ["49% one-shot - lots of iteration"] },
    { rate: null, working: [], risks: [] },
  ])("one-shot rate $rate", ({ rate, working, risks }) => {
    expect(texts({ current: { oneShotRate: rate } })).toEqual([working, [], risks]);
  });

  // Prior week 03-02..03-08 costs 100; this week 03-09..03-15 costs `week`.
  it.each([
    { week: 90, working: [], risks: [] },
    { week: 89, working: ["Spend down 11% vs last 7 days"], risks: [] },
    { week: 125, working: [], risks: [] },
    { week: 126, working: [], risks: ["Spend up 26% vs prior 7 days"] },
  ])("a week at $week against 100", ({ week, working, risks }) => {
    const daily = [{ date: "2030-03-02", cost: 100 }, { date: "2030-03-09", cost: week }];
    expect(texts({ history: { daily } })).toEqual([working, [], risks]);
  });

  it("flags a month on pace for more than 1.3 times the last, and not at exactly 1.3", () => {
    // 15 of 31 days: a month-to-date of 15 projects 31.
    const base = [{ date: "2030-03-01", cost: 15 }];
    const risk = texts({ history: { daily: [...base, { date: "2030-02-10", cost: 23 }] } })[2];
    expect(risk).toEqual(["On pace for $31.00 this month (+35% vs last)"]);
    expect(texts({ history: { daily: [...base, { date: "2030-02-10", cost: 31 / 1.3 }] } })[2]).toEqual([]);
  });

  it("counts a five-day streak and lists at most three findings with tiny savings", () => {
    const daily = ["11", "12", "13", "14", "15"].map((d) => ({ date: `2030-03-${d}`, cost: 1 }));
    const findings = ["a", "b", "c", "d"].map((title, i) => ({ title, savingsUSD: i === 0 ? 0.001 : i }));
    const [working, improve] = buildTips({ history: { daily }, optimize: { topFindings: findings } }, defaultCurrency, now);
    expect(working!.items.map((i) => i.text)).toContain("5-day usage streak");
    expect(improve!.items).toEqual([
      { text: "a", trailing: "<$0.01" }, { text: "b", trailing: "$1.00" }, { text: "c", trailing: "$2.00" },
    ]);
  });

  it("returns the three groups in order for an empty payload", () => {
    expect(buildTips(null, defaultCurrency, now).map((g) => [g.label, g.icon, g.items.length])).toEqual([
      ["What's working", "check", 0], ["What to improve", "up", 0], ["Risks", "warn", 0],
    ]);
  });
});

it("mergeSkillsAndAgents sums a skill and a subagent of one name, dearest first", () => {
  const merged = mergeSkillsAndAgents({
    current: {
      skills: [{ name: "review", turns: 2, cost: 1 }, { name: "lint", turns: 1, cost: 0.1 }],
      subagents: [{ name: "review", calls: 3, cost: 2 }, { name: "explore", calls: 4, cost: 1.5 }],
    },
  });
  expect(merged).toEqual([
    { name: "review", uses: 5, cost: 3 }, { name: "explore", uses: 4, cost: 1.5 }, { name: "lint", uses: 1, cost: 0.1 },
  ]);
});
