import { describe, expect, it } from "vitest";
import { PayloadCache, queryKey, sameQuery, type UsageQuery } from "./usageCache";

const base: UsageQuery = { period: "today", provider: "all", days: [], scope: "local", claudeConfigSourceId: null };
const day = (d: string): UsageQuery => ({ ...base, days: [d] });

describe("query keys", () => {
  it.each([
    [base, "local|today|all||"],
    [{ ...base, days: ["2025-01-05", "2025-01-06"], claudeConfigSourceId: "work" }, "local|today|all|2025-01-05,2025-01-06|work"],
    [{ ...base, scope: "combined", period: "month", provider: "claude" }, "combined|month|claude||"],
  ])("%o has the key %s", (q, key) => {
    expect(queryKey(q)).toBe(key);
  });

  it("compares queries by key", () => {
    expect(sameQuery(base, { ...base, days: [] })).toBe(true);
    expect(sameQuery(base, day("2025-01-05"))).toBe(false);
  });
});

describe("payload cache", () => {
  it("stores with the time, reads age, and keeps in-flight marks", () => {
    let now = 1_000;
    const cache = new PayloadCache(() => now);
    expect(cache.get(base)).toBeNull();
    expect(cache.age(base)).toBe(Number.POSITIVE_INFINITY);
    expect([cache.isInFlight(base), cache.flightAge(base)]).toEqual([false, 0]);

    cache.markInFlight(base);
    now = 1_500;
    expect([cache.isInFlight(base), cache.flightAge(base)]).toEqual([true, 500]);
    cache.set(base, { total: 1 });
    cache.clearInFlight(base);
    now = 61_500;
    expect(cache.get(base)).toEqual({ total: 1 });
    expect(cache.age(base)).toBe(60_000);
    expect(cache.isInFlight(base)).toBe(false);
  });

  it("keeps only the most recently used payloads on a page that lives for weeks", () => {
    const cache = new PayloadCache(() => 0, 3);
    for (const d of ["01", "02", "03"]) cache.set(day(`2025-01-${d}`), d);
    cache.get(day("2025-01-01")); // now the most recent
    cache.set(day("2025-01-04"), "04");
    expect(cache.size).toBe(3);
    expect(cache.get(day("2025-01-02"))).toBeNull();
    expect(["01", "03", "04"].map((d) => cache.get(day(`2025-01-${d}`)))).toEqual(["01", "03", "04"]);
  });

  it("bounds itself by default", () => {
    const cache = new PayloadCache();
    for (let i = 0; i < 1_000; i++) cache.set({ ...base, provider: `p${i}` }, i);
    expect(cache.size).toBe(32);
    expect(cache.get({ ...base, provider: "p999" })).toBe(999);
  });
});
