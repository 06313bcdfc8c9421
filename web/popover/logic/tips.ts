// "Tips for you": the period's figures and the tool's findings as short plain-language signals.
import { formatCost, formatCostTiny, type CurrencyInfo } from "../../foundation/format";
import { historyStats } from "./history";
import { dailyOf, num, type UsagePayload } from "./payload";

export interface TipItem {
  text: string;
  trailing: string | null;
}

export interface TipGroup {
  label: string;
  icon: "check" | "up" | "warn";
  items: TipItem[];
}

const cacheWorkingAt = 80;
const cacheRiskBelow = 50;
const oneShotWorkingAt = 0.75;
const oneShotRiskBelow = 0.5;
const weekDownBelow = -10;
const weekUpAbove = 25;
const streakWorkingAt = 5;
const monthRiskFactor = 1.3;
const maxFindings = 3;

const item = (text: string, trailing: string | null = null): TipItem => ({ text, trailing });

export function buildTips(payload: UsagePayload | null | undefined, currency: CurrencyInfo, now: Date = new Date()): TipGroup[] {
  const s = historyStats(dailyOf(payload), now);
  const cache = num(payload?.current?.cacheHitPercent);
  const rate = payload?.current?.oneShotRate;
  const oneShot = typeof rate === "number" && Number.isFinite(rate) ? rate : null;

  const working: TipItem[] = [];
  if (cache >= cacheWorkingAt) working.push(item(`Cache hit at ${Math.round(cache)}% - most prompts reuse cache`));
  if (oneShot !== null && oneShot >= oneShotWorkingAt) working.push(item(`${Math.round(oneShot * 100)}% one-shot - edits landing first try`));
  if (s.weekDelta !== null && s.weekDelta < weekDownBelow) working.push(item(`Spend down ${Math.round(Math.abs(s.weekDelta))}% vs last 7 days`));
  if (s.currentStreak >= streakWorkingAt) working.push(item(`${s.currentStreak}-day usage streak`));

  const improve = (payload?.optimize?.topFindings ?? [])
    .slice(0, maxFindings)
    .map((f) => item(f.title, formatCostTiny(num(f.savingsUSD), currency)));

  const risks: TipItem[] = [];
  if (s.weekDelta !== null && s.weekDelta > weekUpAbove) risks.push(item(`Spend up ${Math.round(s.weekDelta)}% vs prior 7 days`));
  if (cache > 0 && cache < cacheRiskBelow) risks.push(item(`Cache hit only ${Math.round(cache)}% - paying for cold prompts`));
  if (oneShot !== null && oneShot < oneShotRiskBelow) risks.push(item(`${Math.round(oneShot * 100)}% one-shot - lots of iteration`));
  const prev = s.previousMonthTotal;
  if (prev !== null && prev > 0 && s.monthProjection > monthRiskFactor * prev) {
    const p = Math.round(((s.monthProjection - prev) / prev) * 100);
    risks.push(item(`On pace for ${formatCost(s.monthProjection, currency)} this month (+${p}% vs last)`));
  }

  return [
    { label: "What's working", icon: "check", items: working },
    { label: "What to improve", icon: "up", items: improve },
    { label: "Risks", icon: "warn", items: risks },
  ];
}

export function mergeSkillsAndAgents(payload: UsagePayload | null | undefined): Array<{ name: string; uses: number; cost: number }> {
  const merged = new Map<string, { name: string; uses: number; cost: number }>();
  const add = (name: string, uses: number, cost: number) => {
    const entry = merged.get(name) ?? { name, uses: 0, cost: 0 };
    entry.uses += uses;
    entry.cost += cost;
    merged.set(name, entry);
  };
  for (const s of payload?.current?.skills ?? []) add(s.name, num(s.turns), num(s.cost));
  for (const a of payload?.current?.subagents ?? []) add(a.name, num(a.calls), num(a.cost));
  return [...merged.values()].sort((a, b) => b.cost - a.cost);
}
