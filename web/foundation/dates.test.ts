// The test environment pins TZ (see vite.config.ts) to a zone with daylight saving.
import { describe, expect, it } from "vitest";
import {
  addDays, dateKey, dayOfMonth, daysInMonth, formatAgo, formatClock, formatCountdown, formatDayLong,
  formatDayShort, formatMonthDay, parseDateKey, previousMonthRange, startOfDay, startOfMonth, todayKey,
} from "./dates";

const at = (iso: string) => new Date(iso);

describe("day keys", () => {
  it("pins the zone the date tests rely on", () => {
    expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe("Europe/Berlin");
  });

  it.each([
    ["2025-01-05T00:30:00+01:00", "2025-01-05"],
    ["2025-01-04T23:30:00Z", "2025-01-05"], // already the next local day
    ["2025-12-31T22:59:59Z", "2025-12-31"],
  ])("%s is the local day %s", (iso, key) => {
    expect(dateKey(at(iso))).toBe(key);
    expect(todayKey(at(iso))).toBe(key);
  });

  it("parses a key to local midnight and back", () => {
    const d = parseDateKey("2025-03-30");
    expect([d.getHours(), d.getMinutes()]).toEqual([0, 0]);
    expect(dateKey(d)).toBe("2025-03-30");
  });
});

describe("day arithmetic across month ends and daylight saving", () => {
  it.each([
    ["2025-01-31T12:00:00+01:00", 1, "2025-02-01", 24],
    ["2025-03-01T12:00:00+01:00", -1, "2025-02-28", 24],
    ["2024-12-31T12:00:00+01:00", 1, "2025-01-01", 24],
    ["2025-03-29T12:00:00+01:00", 1, "2025-03-30", 23], // spring forward
    ["2025-10-25T12:00:00+02:00", 1, "2025-10-26", 25], // fall back
  ])("%s plus %d day is %s, %d hours later", (iso, n, key, hours) => {
    const from = at(iso);
    const to = addDays(from, n);
    expect(dateKey(to)).toBe(key);
    expect(to.getHours()).toBe(12);
    expect(Math.abs(to.getTime() - from.getTime()) / 3_600_000).toBe(hours);
  });

  it("finds local midnight on a day that starts an hour short", () => {
    const d = startOfDay(at("2025-03-30T18:00:00+02:00"));
    expect(d.toISOString()).toBe("2025-03-29T23:00:00.000Z");
  });

  it.each([
    ["2024-02-10T12:00:00+01:00", 29, "2024-02-01"],
    ["2025-02-10T12:00:00+01:00", 28, "2025-02-01"],
    ["2025-04-30T12:00:00+02:00", 30, "2025-04-01"],
  ])("%s: %d days, month starts %s", (iso, days, first) => {
    expect(daysInMonth(at(iso))).toBe(days);
    expect(dateKey(startOfMonth(at(iso)))).toBe(first);
    expect(startOfMonth(at(iso)).getHours()).toBe(0);
  });

  it.each([
    ["2025-03-15T12:00:00+01:00", "2025-02-01", "2025-02-28"],
    ["2025-01-10T12:00:00+01:00", "2024-12-01", "2024-12-31"],
    ["2024-03-31T12:00:00+02:00", "2024-02-01", "2024-02-29"],
  ])("the month before %s is %s to %s", (iso, first, last) => {
    expect(previousMonthRange(at(iso))).toEqual({ first, last });
  });

  it("reads the day of the month", () => {
    expect(dayOfMonth(at("2025-01-05T12:00:00+01:00"))).toBe(5);
  });
});

describe("day texts", () => {
  it.each([
    ["2025-01-05", "Sun Jan 5", "Jan 5", "01/05"],
    ["2025-11-20", "Thu Nov 20", "Nov 20", "11/20"],
  ])("%s", (key, long, short, monthDay) => {
    expect(formatDayLong(key)).toBe(long);
    expect(formatDayShort(key)).toBe(short);
    expect(formatMonthDay(key)).toBe(monthDay);
  });
});

describe("relative times", () => {
  const now = at("2025-01-07T14:05:00+01:00");
  const later = (s: number) => new Date(now.getTime() + s * 1000);

  it.each([
    [1, "in 1m"],
    [60, "in 1m"],
    [61, "in 2m"],
    [3_599, "in 60m"],
    [3_600, "in 1h"],
    [86_399, "in 24h"],
    [86_400, "in 1d"],
    [0, "now"],
    [-30, "now"],
  ])("countdown %d s ahead reads %s", (s, text) => {
    expect(formatCountdown(later(s), now)).toBe(text);
  });

  it.each([
    [44, "just now"],
    [45, "1 min ago"],
    [3_570, "60 min ago"],
    [3_600, "1 h ago"],
    [86_399, "24 h ago"],
    [86_400, "1 d ago"],
    [-100, "just now"],
  ])("%d s ago reads %s", (s, text) => {
    expect(formatAgo(later(-s), now)).toBe(text);
  });

  it.each([
    ["2025-01-07T09:03:00+01:00", "09:03"],
    ["2025-01-07T23:59:00+01:00", "23:59"],
    ["2025-01-08T00:01:00+01:00", "Wed 00:01"],
    ["2025-01-06T14:05:00+01:00", "Mon 14:05"],
  ])("clock of %s reads %s", (iso, text) => {
    expect(formatClock(at(iso), now)).toBe(text);
  });
});
