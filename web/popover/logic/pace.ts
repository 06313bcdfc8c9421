// Where a quota window's current pace ends at its reset, and which plan the Plan panel shows.
import { providerQuotaView, type ProviderQuotaView, type QuotaState, type QuotaWindow } from "../../foundation/quotaStore";

export interface Projection {
  percent: number;
  willOverflow: boolean;
  source: "linear" | "historical";
}

export interface PlanWindow {
  key: string;
  label: string;
  percent: number;
  resets_at: string | null;
  previous_final: number | null;
}

export type PlanUsageReply =
  | { state: "ok"; tier: string; windows: PlanWindow[] }
  | { state: "no_credentials" }
  | { state: string; message?: string };

// Below this share of the window the pace says too little to extrapolate.
const minElapsed = 0.05;
export const hourSeconds = 3_600;
export const daySeconds = 86_400;
export const monthSeconds = 2_592_000;
export const weekSeconds = 604_800;
export const fiveHourSeconds = 18_000;

export const claudeWindowLabels: Readonly<Record<string, string>> = {
  five_hour: "5-hour",
  seven_day: "Weekly",
  seven_day_opus: "Weekly · Opus",
  seven_day_sonnet: "Weekly · Sonnet",
};

export function projectPace(
  percent: number,
  resetAt: Date,
  periodSeconds: number,
  previousFinal: number | null | undefined,
  now: Date,
): Projection | null {
  const start = resetAt.getTime() / 1000 - periodSeconds;
  const elapsed = (now.getTime() / 1000 - start) / periodSeconds;
  if (elapsed > minElapsed && percent > 0) {
    const projected = percent / elapsed;
    return { percent: projected, willOverflow: projected > 100, source: "linear" };
  }
  if (previousFinal !== null && previousFinal !== undefined) {
    return { percent: previousFinal, willOverflow: previousFinal > 100, source: "historical" };
  }
  return null;
}

export function claudeWindowSeconds(key: string): number {
  return key === "five_hour" ? fiveHourSeconds : weekSeconds;
}

export function labelWindowSeconds(label: string): number | null {
  const l = label.toLowerCase();
  if (l.includes("month")) return monthSeconds;
  if (l.includes("week")) return weekSeconds;
  if (l.includes("daily") || l.includes("day")) return daySeconds;
  const hours = /(\d+)\s*-?\s*hour/.exec(l);
  if (hours) return Number(hours[1]) * hourSeconds;
  if (l.includes("five-hour")) return fiveHourSeconds;
  return null;
}

function validDate(text: string | null | undefined): Date | null {
  if (!text) return null;
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? null : d;
}

export function claudeWindowProjection(w: PlanWindow, now: Date): Projection | null {
  const reset = validDate(w.resets_at);
  return reset ? projectPace(w.percent, reset, claudeWindowSeconds(w.key), w.previous_final, now) : null;
}

export function quotaWindowProjection(label: string, usedPct: number, resetsAt: string | null | undefined, now: Date): Projection | null {
  const reset = validDate(resetsAt);
  const seconds = labelWindowSeconds(label);
  if (!reset || seconds === null) return null;
  return projectPace(usedPct, reset, seconds, null, now);
}

export function earliestReset(resets: ReadonlyArray<string | null | undefined>): Date | null {
  let earliest: Date | null = null;
  for (const r of resets) {
    const d = validDate(r);
    if (d && (!earliest || d < earliest)) earliest = d;
  }
  return earliest;
}

export function planSubject(quota: QuotaState, provider: string): "claude" | ProviderQuotaView | null {
  if (provider === "all") return null;
  const view = providerQuotaView(quota, provider);
  if (view) return view;
  return provider === "claude" ? "claude" : null;
}

export function runsOutDate(forecast: QuotaWindow | undefined): Date | null {
  return validDate(forecast?.runsOutAt);
}
