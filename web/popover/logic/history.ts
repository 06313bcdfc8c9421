// Figures drawn from the daily history: week and month totals, streaks, the trend series and
// the calendar grid. Days are local calendar days written YYYY-MM-DD; ranges compare the texts.
import { addDays, dateKey, dayMs, daysInMonth, parseDateKey, previousMonthRange, startOfDay, startOfMonth } from "../../foundation/dates";
import { formatCost, formatCount, type CurrencyInfo } from "../../foundation/format";
import { num, type DailyEntry, type DailyModel } from "./payload";

const streakCap = 400;

export interface HistoryStats {
  weekTotal: number;
  priorWeekTotal: number;
  weekDelta: number | null;
  yesterday: number;
  monthToDate: number;
  monthProjection: number;
  previousMonthTotal: number | null;
  activeDaysThisMonth: number;
  currentStreak: number;
  longestStreak: number;
  peak: DailyEntry | null;
  trackedTotal: number;
  trackedDays: number;
}

function costByDay(daily: readonly DailyEntry[]): Map<string, number> {
  const byDay = new Map<string, number>();
  for (const d of daily) byDay.set(d.date, (byDay.get(d.date) ?? 0) + num(d.cost));
  return byDay;
}

function sumRange(daily: readonly DailyEntry[], first: string, last: string): number {
  let total = 0;
  for (const d of daily) if (d.date >= first && d.date <= last) total += num(d.cost);
  return total;
}

export function historyStats(daily: readonly DailyEntry[], now: Date = new Date()): HistoryStats {
  const today = startOfDay(now);
  const key = (n: number) => dateKey(addDays(today, n));
  const todayText = key(0);
  const weekTotal = sumRange(daily, key(-6), todayText);
  const priorWeekTotal = sumRange(daily, key(-13), key(-7));
  const byDay = costByDay(daily);
  const monthFirst = dateKey(startOfMonth(today));
  const monthToDate = sumRange(daily, monthFirst, todayText);
  const prev = previousMonthRange(today);
  const prevEntries = daily.filter((d) => d.date >= prev.first && d.date <= prev.last);

  let currentStreak = 0;
  while (currentStreak < streakCap && (byDay.get(key(-currentStreak)) ?? 0) > 0) currentStreak++;

  let longestStreak = 0;
  if (daily.length > 0) {
    const earliest = daily.reduce((min, d) => (d.date < min ? d.date : min), daily[0]!.date);
    const span = Math.round((today.getTime() - parseDateKey(earliest).getTime()) / dayMs) + 1;
    const window = Math.min(streakCap, Math.max(0, span));
    let run = 0;
    for (let i = window - 1; i >= 0; i--) {
      run = (byDay.get(key(-i)) ?? 0) > 0 ? run + 1 : 0;
      longestStreak = Math.max(longestStreak, run);
    }
  }

  let peak: DailyEntry | null = null;
  for (const d of daily) if (!peak || num(d.cost) > num(peak.cost)) peak = d;
  if (peak && !(num(peak.cost) > 0)) peak = null;

  return {
    weekTotal,
    priorWeekTotal,
    weekDelta: priorWeekTotal > 0 ? ((weekTotal - priorWeekTotal) / priorWeekTotal) * 100 : null,
    yesterday: byDay.get(key(-1)) ?? 0,
    monthToDate,
    monthProjection: (monthToDate / today.getDate()) * daysInMonth(today),
    previousMonthTotal: prevEntries.length === 0 ? null : prevEntries.reduce((s, d) => s + num(d.cost), 0),
    activeDaysThisMonth: daily.filter((d) => d.date >= monthFirst && num(d.cost) > 0).length,
    currentStreak,
    longestStreak,
    peak,
    trackedTotal: daily.reduce((s, d) => s + num(d.cost), 0),
    trackedDays: daily.length,
  };
}

// ---- Trend ----

export function trendDayCount(period: string, pickedDays: readonly string[], historyLength: number): number {
  if (pickedDays.length > 0) return 19;
  switch (period) {
    case "30days":
      return 30;
    case "month":
      return 31;
    case "all":
    case "lifetime":
      return Math.min(historyLength, 90);
    default:
      return 19;
  }
}

export interface TrendDay {
  date: string;
  cost: number;
  tokens: number;
  isToday: boolean;
  topModels: DailyModel[];
}

export function trendSeries(daily: readonly DailyEntry[], n: number, now: Date = new Date()): TrendDay[] {
  const today = startOfDay(now);
  const byDate = new Map(daily.map((d) => [d.date, d]));
  const series: TrendDay[] = [];
  for (let i = n - 1; i >= 0; i--) {
    const date = dateKey(addDays(today, -i));
    const d = byDate.get(date);
    series.push({
      date,
      cost: num(d?.cost),
      tokens: num(d?.inputTokens) + num(d?.outputTokens),
      isToday: i === 0,
      topModels: d?.topModels ?? [],
    });
  }
  return series;
}

export function trendDelta(series: readonly TrendDay[], daily: readonly DailyEntry[], n: number, now: Date = new Date()): number | null {
  const today = startOfDay(now);
  const from = dateKey(addDays(today, -(2 * n - 1)));
  const until = dateKey(addDays(today, -(n - 1)));
  let prior = 0;
  for (const d of daily) if (d.date >= from && d.date < until) prior += num(d.cost);
  if (prior <= 0) return null;
  const total = series.reduce((s, d) => s + d.cost, 0);
  return ((total - prior) / prior) * 100;
}

/** Average per day; an empty series has none (shown as "-"), never a division by zero. */
export function averageOf(values: readonly number[]): number | null {
  if (values.length === 0) return null;
  return values.reduce((s, v) => s + v, 0) / values.length;
}

// ---- Calendar ----

export function heatLevel(cost: number, max: number): number {
  if (cost <= 0 || max <= 0) return 0;
  const f = Math.min(1, Math.max(0, cost / max));
  if (f < 0.25) return 1;
  if (f < 0.5) return 2;
  if (f < 0.75) return 3;
  return 4;
}

export function weekStart(date: Date): Date {
  const d = startOfDay(date);
  return addDays(d, -((d.getDay() + 6) % 7));
}

export interface HeatDay {
  date: string;
  cost: number;
  calls: number;
  tokens: number;
  level: number;
  isToday: boolean;
  isFuture: boolean;
}

export function heatWeeks(daily: readonly DailyEntry[], weeks: number, now: Date = new Date()): HeatDay[][] {
  const w = Math.min(52, Math.max(1, Math.floor(weeks)));
  const todayText = dateKey(now);
  const start = addDays(weekStart(now), -7 * (w - 1));
  const byDate = new Map<string, DailyEntry>();
  for (const d of daily) byDate.set(d.date, d);
  const grid: HeatDay[][] = [];
  let max = 0;
  for (let c = 0; c < w; c++) {
    const column: HeatDay[] = [];
    for (let r = 0; r < 7; r++) {
      const date = dateKey(addDays(start, c * 7 + r));
      const isFuture = date > todayText;
      const e = isFuture ? undefined : byDate.get(date);
      const cost = num(e?.cost);
      if (!isFuture) max = Math.max(max, cost);
      column.push({
        date,
        cost,
        calls: num(e?.calls),
        tokens: num(e?.inputTokens) + num(e?.outputTokens),
        level: 0,
        isToday: date === todayText,
        isFuture,
      });
    }
    grid.push(column);
  }
  for (const column of grid) for (const day of column) day.level = day.isFuture ? 0 : heatLevel(day.cost, max);
  return grid;
}

export interface HeatSummary {
  total: number;
  activeDays: number;
  avgActive: number;
  peak: HeatDay | null;
  streak: number;
}

export function heatSummary(weeks: readonly (readonly HeatDay[])[]): HeatSummary {
  const days = weeks.flat().filter((d) => !d.isFuture);
  const active = days.filter((d) => d.cost > 0);
  const total = active.reduce((s, d) => s + d.cost, 0);
  let peak: HeatDay | null = null;
  for (const d of active) if (!peak || d.cost > peak.cost) peak = d;
  let streak = 0;
  for (let i = days.length - 1; i >= 0 && days[i]!.cost > 0; i--) streak++;
  const todayIndex = days.findIndex((d) => d.isToday);
  if (todayIndex < 0 || days[todayIndex]!.cost <= 0) streak = 0;
  return { total, activeDays: active.length, avgActive: active.length ? total / active.length : 0, peak, streak };
}

/** Weeks that fit a calendar panel of the given width; 26 before the first measurement. */
export function calendarWeeksFor(width: number | null): number {
  if (width === null) return 26;
  const w = Math.floor((Math.max(0, width - 26 - 6 - 4) + 3) / 11);
  return Math.min(52, Math.max(1, w));
}

// ---- Small shared texts ----

export function formatCostPerEdit(usd: number, currency: CurrencyInfo): string {
  const v = usd * currency.rate;
  return currency.symbol + v.toFixed(v < 0.01 ? 3 : 2);
}

export function lastPathSegment(path: string): string {
  const tail = path.slice(path.lastIndexOf("/") + 1);
  return tail === "" ? path : tail;
}

export function isExactSessionCount(basis: string | null | undefined): boolean {
  return basis === "identity";
}

const grouped = formatCount;

export function sessionCountText(n: number, basis: string | null | undefined): string {
  if (isExactSessionCount(basis)) return n === 1 ? "1 session" : `${grouped(n)} sessions`;
  if (n <= 0) return "Session count unavailable";
  return n === 1 ? "At least 1 session" : `At least ${grouped(n)} sessions`;
}

export function sessionCountShort(n: number, basis: string | null | undefined): string {
  if (isExactSessionCount(basis)) return `${grouped(n)} sess`;
  return n <= 0 ? "Unavailable" : `≥${grouped(n)} sess`;
}

export const inexactSessionsNote = "Older session logs may be unavailable.";

/** formatCost for a figure that may be missing: "-" instead of "NaN". */
export function costOrDash(v: number | null, currency: CurrencyInfo): string {
  return v === null || !Number.isFinite(v) ? "-" : formatCost(v, currency);
}
