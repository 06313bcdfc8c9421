import { describe, expect, it } from "vitest";
import { defaultCurrency } from "../../foundation/format";
import {
  averageOf, calendarWeeksFor, formatCostPerEdit, heatLevel, heatSummary, heatWeeks, historyStats,
  lastPathSegment, sessionCountShort, sessionCountText, trendDayCount, trendDelta, trendSeries,
} from "./history";
import type { DailyEntry } from "./payload";

const now = new Date(2030, 2, 15, 12); // Fri 15 March 2030
const day = (date: string, cost: number, extra: Partial<DailyEntry> = {}): DailyEntry => ({ date, cost, ...extra });

describe("historyStats", () => {
  it("sums the week, the prior week, the month and the previous month", () => {
    const daily = [
      day("2030-03-15", 10), day("2030-03-09", 5), // this week (09..15)
      day("2030-03-08", 3), day("2030-03-02", 2), // prior week (02..08)
      day("2030-03-01", 1), day("2030-02-28", 40), day("2030-02-01", 20),
    ];
    const s = historyStats(daily, now);
    expect(s.weekTotal).toBe(15);
    expect(s.priorWeekTotal).toBe(5);
    expect(s.weekDelta).toBe(200);
    expect(s.monthToDate).toBe(21);
    expect(s.monthProjection).toBeCloseTo((21 / 15) * 31);
    expect(s.previousMonthTotal).toBe(60);
    expect(s.activeDaysThisMonth).toBe(5);
    expect(s.trackedTotal).toBe(81);
    expect(s.trackedDays).toBe(7);
    expect(s.peak?.date).toBe("2030-02-28");
  });

  it.each([
    { name: "no entries", daily: [], current: 0, longest: 0, prev: null, delta: null, peak: null },
    { name: "a previous month of zero-cost entries", daily: [day("2030-02-10", 0)], current: 0, longest: 0, prev: 0, delta: null, peak: null },
    {
      name: "spend every day but today",
      daily: [day("2030-03-12", 1), day("2030-03-13", 1), day("2030-03-14", 1)],
      current: 0, longest: 3, prev: null, delta: null, peak: "2030-03-12",
    },
    {
      name: "a run through today after a gap",
      daily: [day("2030-03-05", 1), day("2030-03-06", 1), day("2030-03-07", 1), day("2030-03-08", 1), day("2030-03-10", 2), day("2030-03-11", 2), day("2030-03-12", 2), day("2030-03-13", 2), day("2030-03-14", 2), day("2030-03-15", 2)],
      current: 6, longest: 6, prev: null, delta: 200, peak: "2030-03-10",
    },
  ])("streaks, previous month and peak with $name", ({ daily, current, longest, prev, delta, peak }) => {
    const s = historyStats(daily, now);
    expect(s.currentStreak).toBe(current);
    expect(s.longestStreak).toBe(longest);
    expect(s.previousMonthTotal).toBe(prev);
    if (delta === null) expect(s.weekDelta).toBeNull();
    else expect(s.weekDelta).toBeCloseTo(delta);
    expect(s.peak?.date ?? null).toBe(peak);
  });

  it("projects the first of a month as today's cost times the month's days", () => {
    const first = new Date(2030, 3, 1, 9);
    expect(historyStats([day("2030-04-01", 2)], first).monthProjection).toBe(60);
  });
});

describe("trend", () => {
  it.each([
    ["today", [], 200, 19], ["week", [], 200, 19], ["30days", [], 0, 30], ["month", [], 0, 31],
    ["all", [], 200, 90], ["lifetime", [], 12, 12], ["all", [], 0, 0], ["month", ["2030-03-01"], 0, 19],
  ] as const)("%s with picked %j and %i days of history shows %i days", (period, picked, len, n) => {
    expect(trendDayCount(period, picked, len)).toBe(n);
  });

  it("fills missing days with zeros and marks today last", () => {
    const series = trendSeries([day("2030-03-14", 3, { inputTokens: 10, outputTokens: 5 })], 3, now);
    expect(series.map((d) => [d.date, d.cost, d.tokens, d.isToday])).toEqual([
      ["2030-03-13", 0, 0, false], ["2030-03-14", 3, 15, false], ["2030-03-15", 0, 0, true],
    ]);
  });

  it("compares with the n days before the series, and has no delta when they cost nothing", () => {
    const daily = [day("2030-03-15", 6), day("2030-03-13", 3), day("2030-03-12", 99)];
    const series = trendSeries(daily, 3, now);
    expect(trendDelta(series, daily, 3, now)).toBeCloseTo(-90.909, 2);
    const noPrior = [day("2030-03-15", 6)];
    expect(trendDelta(trendSeries(noPrior, 3, now), noPrior, 3, now)).toBeNull();
  });

  it("has no average for an empty series instead of NaN", () => {
    expect(averageOf([])).toBeNull();
    expect(averageOf([1, 2])).toBe(1.5);
  });
});

describe("calendar", () => {
  it.each([
    [0, 10, 0], [5, 0, 0], [2.49, 10, 1], [2.5, 10, 2], [4.99, 10, 2], [5, 10, 3], [7.5, 10, 4], [20, 10, 4],
  ])("heatLevel(%f, %f) is %i", (cost, max, level) => expect(heatLevel(cost, max)).toBe(level));

  it.each([
    [1, 1], [0, 1], [52, 52], [99, 52],
  ])("a grid asked for %i weeks has %i columns of Monday-first days", (asked, columns) => {
    const grid = heatWeeks([], asked, now);
    expect(grid).toHaveLength(columns);
    expect(grid.every((c) => c.length === 7)).toBe(true);
    expect(new Date(grid[0]![0]!.date).getDay()).toBe(1);
  });

  it("levels days by quartile of the grid's peak and leaves future days blank", () => {
    const daily = [day("2030-03-11", 1), day("2030-03-12", 3), day("2030-03-13", 5), day("2030-03-14", 8), day("2030-03-15", 8), day("2030-03-16", 50)];
    const [week] = heatWeeks(daily, 1, now);
    expect(week!.map((d) => d.level)).toEqual([1, 2, 3, 4, 4, 0, 0]);
    expect(week!.slice(5).every((d) => d.isFuture && d.cost === 0)).toBe(true);
    const summary = heatSummary([week!]);
    expect(summary).toMatchObject({ total: 25, activeDays: 5, avgActive: 5, streak: 5 });
    expect(summary.peak?.date).toBe("2030-03-14");
  });

  it.each([[null, 26], [0, 1], [700, 52], [600, 51], [300, 24]])("a panel %p px wide fits %i weeks", (width, weeks) => {
    expect(calendarWeeksFor(width)).toBe(weeks);
  });
});

describe("small texts", () => {
  it.each([
    [1, "identity", "1 session", "1 sess"],
    [1234, "identity", "1,234 sessions", "1,234 sess"],
    [0, "files", "Session count unavailable", "Unavailable"],
    [1, "files", "At least 1 session", "≥1 sess"],
    [1500, undefined, "At least 1,500 sessions", "≥1,500 sess"],
  ])("%i sessions on basis %s", (n, basis, long, short) => {
    expect(sessionCountText(n, basis)).toBe(long);
    expect(sessionCountShort(n, basis)).toBe(short);
  });

  it("writes cost per edit with three decimals below a cent and takes the last path part", () => {
    expect(formatCostPerEdit(0.0042, defaultCurrency)).toBe("$0.004");
    expect(formatCostPerEdit(0.5, defaultCurrency)).toBe("$0.50");
    expect(lastPathSegment("/home/me/proj")).toBe("proj");
    expect(lastPathSegment("/home/me/")).toBe("/home/me/");
  });
});
