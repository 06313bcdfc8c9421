import { describe, expect, it } from "vitest";
import { emptyQuotaState, type QuotaState } from "../../foundation/quotaStore";
import { claudeWindowProjection, earliestReset, labelWindowSeconds, planSubject, projectPace, quotaWindowProjection } from "./pace";

const now = new Date("2030-01-01T10:00:00Z");
const hoursFromNow = (h: number) => new Date(now.getTime() + h * 3_600_000);

describe("projectPace", () => {
  it.each([
    { used: 20, resetIn: 4, projected: 100, overflow: false },
    { used: 21, resetIn: 4, projected: 105, overflow: true },
    { used: 50, resetIn: 2.5, projected: 100, overflow: false },
  ])("$used % one hour into a five-hour window ends near $projected %", ({ used, resetIn, projected, overflow }) => {
    const p = projectPace(used, hoursFromNow(resetIn), 18_000, null, now);
    expect(p?.source).toBe("linear");
    expect(p?.percent).toBeCloseTo(projected);
    expect(p?.willOverflow).toBe(overflow);
  });

  it("in the first 5 % of a window uses the last cycle's figure or nothing", () => {
    const early = hoursFromNow(5 - 0.2); // 4 % elapsed
    expect(projectPace(30, early, 18_000, 88, now)).toEqual({ percent: 88, willOverflow: false, source: "historical" });
    expect(projectPace(30, early, 18_000, 120, now)?.willOverflow).toBe(true);
    expect(projectPace(30, early, 18_000, null, now)).toBeNull();
    expect(projectPace(0, hoursFromNow(1), 18_000, null, now)).toBeNull();
  });

  it("gives Claude windows no projection at all without a valid reset", () => {
    const w = { key: "five_hour", label: "5h", percent: 40, resets_at: "soon", previous_final: 90 };
    expect(claudeWindowProjection(w, now)).toBeNull();
    expect(claudeWindowProjection({ ...w, resets_at: null }, now)).toBeNull();
    expect(claudeWindowProjection({ ...w, key: "seven_day", resets_at: hoursFromNow(84).toISOString() }, now)?.percent).toBeCloseTo(80);
  });
});

describe("labelWindowSeconds", () => {
  it.each([
    ["Five-hour", 18_000], ["5-hour", 18_000], ["24 hour", 86_400], ["24-hour", 86_400], ["Monthly", 2_592_000],
    ["Weekly · Opus", 604_800], ["Daily", 86_400], ["Requests per day", 86_400], ["Premium requests", null], ["", null],
  ] as const)("%s counts %p s", (label, seconds) => expect(labelWindowSeconds(label)).toBe(seconds));

  it("projects a quota window only when its label names a period", () => {
    expect(quotaWindowProjection("Premium", 50, hoursFromNow(1).toISOString(), now)).toBeNull();
    expect(quotaWindowProjection("Five-hour", 20, hoursFromNow(4).toISOString(), now)?.percent).toBeCloseTo(100);
  });
});

it("earliestReset skips missing and invalid times", () => {
  expect(earliestReset([null, "nope", "2030-01-03T00:00:00Z", "2030-01-02T00:00:00Z"])?.toISOString()).toBe("2030-01-02T00:00:00.000Z");
  expect(earliestReset([undefined, "x"])).toBeNull();
});

it("planSubject: nothing for All, the store's view, else the Claude panel for Claude", () => {
  const quota: QuotaState = { ...emptyQuotaState, providers: [{ id: "codex", name: "Codex", available: true, windows: [] }] };
  expect(planSubject(quota, "all")).toBeNull();
  expect(planSubject(quota, "claude")).toBe("claude");
  expect(planSubject(quota, "cursor")).toBeNull();
  expect(planSubject(quota, "codex")).toMatchObject({ id: "codex", name: "Codex" });
});
