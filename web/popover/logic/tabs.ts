// Provider tabs, periods, the day picker's grid and the small labels the header shares.
import { addDays, dateKey, pad2, startOfMonth } from "../../foundation/dates";
import { formatCost, formatCostGrouped, isEstimatedCost, pluralize, type CurrencyInfo } from "../../foundation/format";
import { appDataPath, homePath } from "../../foundation/settingsStore";
import { severityOf, type Severity } from "../../foundation/quotaStore";
import { num, type UsagePayload } from "./payload";

export const allProvidersId = "all";

export const periodIds = ["today", "week", "30days", "month", "all", "lifetime"] as const;

export const periodTabLabels: Readonly<Record<string, string>> = {
  today: "Today", week: "7D", "30days": "30D", month: "Month", all: "6M", lifetime: "Life",
};

export const periodLongNames: Readonly<Record<string, string>> = {
  today: "today", week: "the last 7 days", "30days": "the last 30 days", month: "this month",
  all: "the last 6 months", lifetime: "all time",
};

export const scopeOptions = [
  { id: "local", label: "Local" },
  { id: "combined", label: "Combined" },
] as const;

export interface WatchedSource {
  id: string;
  label: string;
  tool: string;
  path: string;
}

export const watchedSources: readonly WatchedSource[] = [
  { id: "claude", label: "Claude", tool: "Claude Code", path: homePath(".claude", "projects") },
  { id: "codex", label: "Codex", tool: "Codex CLI", path: homePath(".codex", "sessions") },
  { id: "cursor", label: "Cursor", tool: "Cursor", path: appDataPath("Cursor", "User", "globalStorage") },
  { id: "copilot", label: "Copilot", tool: "GitHub Copilot", path: homePath(".copilot") },
  { id: "opencode", label: "OpenCode", tool: "OpenCode", path: homePath(".local", "share", "opencode") },
  { id: "pi", label: "Pi", tool: "Pi", path: homePath(".pi", "agent", "sessions") },
];

export const sourceHint = (s: WatchedSource) => `${s.tool} sessions in ${s.path}`;

export const detectableTools = watchedSources.map((s) => ({ id: s.id, label: s.label, source: sourceHint(s) }));

export interface ProviderTab {
  id: string;
  label: string;
  cost: number;
  detected: boolean;
  estimatedCostUSD?: number;
  source: string | null;
}

const everyTool = "every detected tool";

export function providerTabsFor(payload: UsagePayload | null | undefined): ProviderTab[] {
  const details = (payload?.current?.providerDetails ?? []).filter((d) =>
    d.hasUsage !== undefined ? d.hasUsage : num(d.cost) > 0 || num(d.calls) > 0,
  );
  if (details.length > 0) {
    const sorted = [...details].sort((a, b) => num(b.cost) - num(a.cost) || a.label.localeCompare(b.label));
    const tabs: ProviderTab[] = sorted.map((d) => ({
      id: d.id,
      label: d.label,
      cost: num(d.cost),
      detected: true,
      ...(d.estimatedCostUSD !== undefined ? { estimatedCostUSD: d.estimatedCostUSD } : {}),
      source: null,
    }));
    const total = tabs.reduce((s, t) => s + t.cost, 0);
    return [{ id: allProvidersId, label: "All", cost: total, detected: true, source: everyTool }, ...tabs];
  }
  const providers = payload?.current?.providers ?? {};
  const tabs: ProviderTab[] = detectableTools.map((t) => ({
    id: t.id,
    label: t.label,
    cost: num(providers[t.id]),
    detected: Object.hasOwn(providers, t.id),
    source: t.source,
  }));
  return [
    {
      id: allProvidersId,
      label: "All",
      cost: tabs.reduce((s, t) => s + t.cost, 0),
      detected: tabs.some((t) => t.detected),
      source: everyTool,
    },
    ...tabs,
  ];
}

export function providerTabLabel(tabs: readonly ProviderTab[], id: string): string {
  return tabs.find((t) => t.id === id)?.label ?? id;
}

/** The tab chip's cost text, "~" when the figure is mostly estimated; null when nothing to show. */
export function tabCostText(tab: ProviderTab, currency: CurrencyInfo): string | null {
  if (!tab.detected || tab.cost <= 0) return null;
  const text = formatCost(tab.cost, currency);
  return isEstimatedCost(tab.cost, tab.estimatedCostUSD, text) ? `~${text}` : text;
}

export function tabPreviewFor(id: string, tabs: readonly ProviderTab[], currency: CurrencyInfo): { title: string; body: string } | null {
  const tab = tabs.find((t) => t.id === id);
  if (!tab) return null;
  const detected = tabs.filter((t) => t.detected && t.id !== allProvidersId);
  const allCost = tabs.find((t) => t.id === allProvidersId)?.cost ?? 0;
  if (id === allProvidersId) {
    if (detected.length === 0) {
      return { title: "No tools detected yet", body: "Run one of the supported tools once, then refresh." };
    }
    return {
      title: `${formatCostGrouped(allCost, currency)} today across ${pluralize(detected.length, "tool")}`,
      body: detected.map((t) => `${t.label} ${formatCost(t.cost, currency)}`).join(" · "),
    };
  }
  if (!tab.detected) {
    return { title: `${tab.label} not detected on this machine`, body: `TallyFox watches ${tab.source ?? "this tool"}.` };
  }
  const share = allCost > 0 ? Math.round((tab.cost / allCost) * 100) : 0;
  return {
    title: `${tab.label} · ${formatCostGrouped(tab.cost, currency)} today`,
    body: tab.cost > 0 ? `${share}% of today's spend · click to filter every view` : "No spend yet today · click to filter every view",
  };
}

export function pickedDaysLabel(days: readonly string[]): string | null {
  if (days.length === 0) return null;
  if (days.length === 1) return `Day (${days[0]})`;
  const sorted = [...days].sort();
  return `${days.length} days (${sorted[0]} .. ${sorted[sorted.length - 1]})`;
}

export interface DayCell {
  date: string;
  day: number;
  inMonth: boolean;
}

/** The weeks (Monday first) that cover the month of `month`, with the neighbours' days filling them. */
export function monthGrid(month: Date): DayCell[] {
  const first = startOfMonth(month);
  const lead = (first.getDay() + 6) % 7;
  const cells: DayCell[] = [];
  let d = addDays(first, -lead);
  while (cells.length < lead || d.getMonth() === first.getMonth() || cells.length % 7 !== 0) {
    cells.push({ date: dateKey(d), day: d.getDate(), inMonth: d.getMonth() === first.getMonth() });
    d = addDays(d, 1);
  }
  return cells;
}

export function dayAriaLabel(date: Date): string {
  return date.toLocaleDateString(undefined, { weekday: "long", day: "numeric", month: "long", year: "numeric" });
}

export function quotaWarningText(warnings: ReadonlyArray<{ name: string; percent: number }>): string {
  if (warnings.length === 0) return "";
  if (warnings.length === 1) {
    const w = warnings[0]!;
    const pct = Math.round(w.percent);
    return severityOf(w.percent) === "danger" ? `${w.name} over limit (${pct}%)` : `${w.name} ${pct}% of quota used`;
  }
  return warnings.map((w) => `${w.name} ${Math.round(w.percent)}%`).join(" · ");
}

export function warningSeverity(warnings: ReadonlyArray<{ percent: number }>): Severity | null {
  return warnings.length ? severityOf(warnings[0]!.percent) : null;
}

/** The export's file stamp from the local clock: YYYY-MM-DD-HHMMSS. */
export function exportStamp(now: Date): string {
  return `${now.getFullYear()}-${pad2(now.getMonth() + 1)}-${pad2(now.getDate())}-${pad2(now.getHours())}${pad2(now.getMinutes())}${pad2(now.getSeconds())}`;
}

// ---- Insight modes ----

export const insightLabels: Readonly<Record<string, string>> = {
  plan: "Plan", trend: "Trend", forecast: "Forecast", calendar: "Calendar", pulse: "Pulse", stats: "Stats", optimize: "Optimize",
};

export const insightOrder = Object.keys(insightLabels);

export function isInsightMode(id: unknown): id is string {
  return typeof id === "string" && Object.hasOwn(insightLabels, id);
}

export function offeredInsights(hasPlan: boolean): string[] {
  return insightOrder.filter((m) => m !== "plan" || hasPlan);
}

export function shownInsight(stored: string, offered: readonly string[]): string {
  return offered.includes(stored) ? stored : "trend";
}
