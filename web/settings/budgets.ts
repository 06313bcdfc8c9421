// The daily budget row of the Alerts group: presets, the custom amount and what gets sent.

export type BudgetMode = "cost" | "tokens";

export interface Budgets {
  costDisplay: number | null;
  tokens: number | null;
}

export interface BudgetState {
  mode: BudgetMode;
  budgets: Budgets;
  custom: boolean;
  text: string;
}

export interface BudgetWrite {
  key: "dailyBudget" | "dailyTokenBudget";
  amount: number | null;
}

export const customChoice = -1;

const costPresets = [0, 25, 50, 100, 200, 500] as const;
const tokenPresets = [0, 1_000_000, 5_000_000, 10_000_000, 25_000_000, 50_000_000, 100_000_000] as const;

export function budgetMode(metric: string): BudgetMode {
  return metric === "tokens" || metric === "totalTokens" ? "tokens" : "cost";
}

export const budgetPresets = (mode: BudgetMode): readonly number[] => (mode === "tokens" ? tokenPresets : costPresets);
const factor = (mode: BudgetMode) => (mode === "tokens" ? 1_000_000 : 1);
const keyOf = (mode: BudgetMode): BudgetWrite["key"] => (mode === "tokens" ? "dailyTokenBudget" : "dailyBudget");

export function currentBudget(s: Pick<BudgetState, "mode" | "budgets">): number | null {
  return s.mode === "tokens" ? s.budgets.tokens : s.budgets.costDisplay;
}

function withBudget(s: BudgetState, amount: number | null): BudgetState {
  return { ...s, budgets: s.mode === "tokens" ? { ...s.budgets, tokens: amount } : { ...s.budgets, costDisplay: amount } };
}

export function formatPlainNumber(x: number): string {
  return Number.isInteger(x) ? x.toFixed(0) : String(x);
}

export function initialBudgetState(metric: string): BudgetState {
  return { mode: budgetMode(metric), budgets: { costDisplay: null, tokens: null }, custom: false, text: "" };
}

/** A `daily_budgets` reply: a stored amount that is no preset opens the custom field; it never closes it. */
export function adoptBudgets(s: BudgetState, reply: Budgets): BudgetState {
  const next = { ...s, budgets: { costDisplay: reply.costDisplay, tokens: reply.tokens } };
  const budget = currentBudget(next);
  if (budget !== null && !budgetPresets(s.mode).includes(budget)) {
    return { ...next, custom: true, text: formatPlainNumber(budget / factor(s.mode)) };
  }
  return next;
}

/** After a failed write: the stored amount, the custom field open only when that is no preset. */
export function restoreBudgets(s: BudgetState, reply: Budgets): BudgetState {
  return adoptBudgets({ ...s, custom: false, text: "" }, reply);
}

export function budgetOptions(mode: BudgetMode, symbol: string): Array<{ id: number; label: string }> {
  const label = (v: number) => {
    if (v === 0) return "Off";
    return mode === "tokens" ? `${formatPlainNumber(v / 1_000_000)}M` : `${symbol}${formatPlainNumber(v)}`;
  };
  return [...budgetPresets(mode).map((v) => ({ id: v, label: label(v) })), { id: customChoice, label: "Custom..." }];
}

export function selectValue(s: BudgetState): number {
  return s.custom ? customChoice : (currentBudget(s) ?? 0);
}

// The select shows what was chosen at once; a write that fails puts the stored amount back.
export function chooseBudget(s: BudgetState, value: number): { state: BudgetState; write: BudgetWrite | null } {
  if (value === customChoice) {
    const budget = currentBudget(s);
    const text = budget === null || budget === 0 ? "" : formatPlainNumber(budget / factor(s.mode));
    return { state: { ...s, custom: true, text }, write: null };
  }
  const amount = value === 0 ? null : value;
  return { state: withBudget({ ...s, custom: false }, amount), write: { key: keyOf(s.mode), amount } };
}

export function typeBudget(s: BudgetState, text: string): { state: BudgetState; write: BudgetWrite } {
  const n = Number(text.trim());
  const amount = text.trim() !== "" && Number.isFinite(n) && n > 0 ? n * factor(s.mode) : null;
  return { state: withBudget({ ...s, text }, amount), write: { key: keyOf(s.mode), amount } };
}

export function budgetNote(s: BudgetState): string {
  const budget = currentBudget(s);
  if (s.custom && (budget === null || budget <= 0)) return "Enter an amount above, or the alert stays off.";
  return `The tray flame turns yellow when today's ${s.mode === "tokens" ? "tokens pass" : "cost passes"} the daily budget.`;
}

export function customLabel(mode: BudgetMode, code: string): string {
  return mode === "tokens" ? "Millions of tokens" : `Amount in ${code}`;
}

/**
 * Sends budget writes one at a time. Typing "12" makes two writes; sent in parallel they could
 * land out of order and store 1. While one is out only the newest value per key waits; when it
 * answers, that one goes. `settled` hears the outcome of a write nothing newer replaced, with the
 * native error of a failed one.
 */
export function createBudgetWriter(
  send: (write: BudgetWrite) => Promise<unknown>,
  settled: (write: BudgetWrite, ok: boolean, error?: unknown) => void,
): (write: BudgetWrite) => void {
  let busy = false;
  const waiting = new Map<BudgetWrite["key"], BudgetWrite>();
  const next = (write: BudgetWrite) => {
    busy = true;
    void send(write).then(
      () => ({ ok: true, error: undefined as unknown }),
      (error: unknown) => ({ ok: false, error }),
    ).then(({ ok, error }) => {
      busy = false;
      if (!waiting.has(write.key)) settled(write, ok, error);
      const [queued] = waiting.values();
      if (queued) {
        waiting.delete(queued.key);
        next(queued);
      }
    });
  };
  return (write) => {
    if (busy) waiting.set(write.key, write);
    else next(write);
  };
}
