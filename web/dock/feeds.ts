// What the dock shows besides quota: today's live sessions and totals (the glance) and the
// daily cost budget. Both are best effort: a failure leaves the last value in place.
import type { Native } from "../foundation/bridge";
import { subscribeEvent } from "../foundation/storeKit";
import type { TodayTotals } from "./rows";

export interface LiveSession {
  id: string;
  provider: string;
  claudeConfigSourceId?: string | null;
  project?: string | null;
  branch?: string | null;
  model?: string | null;
  startedAt?: string | null;
  idleSeconds?: number | null;
  contextTokens?: number | null;
  contextWindow?: number | null;
}

export interface Glance {
  liveSessions: { sessions: LiveSession[] } | null;
  today: TodayTotals | null;
}

export const emptyGlance: Glance = Object.freeze({ liveSessions: null, today: null });

// Asks for a usage payload only so that the native side computes the glance and sends it.
export const glanceFallbackQuery = Object.freeze({
  period: "today",
  provider: "all",
  days: [],
  scope: "local",
  claudeConfigSource: null,
  includeOptimize: false,
});

function readGlance(raw: unknown): Glance {
  const g = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  const live = g["liveSessions"] as { sessions?: unknown } | null | undefined;
  const sessions = live && Array.isArray(live.sessions) ? live.sessions.filter((s) => s && typeof s === "object") : null;
  const today = g["today"] && typeof g["today"] === "object" ? (g["today"] as TodayTotals) : null;
  return { liveSessions: sessions ? { sessions: sessions as LiveSession[] } : null, today };
}

export function watchGlance(native: Native, listener: (glance: Glance) => void): () => void {
  let live = true;
  const pass = (raw: unknown) => {
    if (live) listener(readGlance(raw));
  };
  const sub = subscribeEvent<unknown>(native, "tallyfox://glance", pass);
  native.invoke<unknown>("dock_glance").then(
    (reply) => {
      if (reply !== null && reply !== undefined) pass(reply);
      else if (live) native.invoke("fetch_payload", glanceFallbackQuery).catch(() => {});
    },
    () => {},
  );
  return () => {
    live = false;
    sub.dispose();
  };
}

export function watchDailyBudget(native: Native, listener: (cost: number | null) => void): () => void {
  let live = true;
  const load = () =>
    native.invoke<{ cost?: unknown } | null>("daily_budgets").then(
      (reply) => {
        if (!live) return;
        const cost = reply?.cost;
        listener(typeof cost === "number" && Number.isFinite(cost) ? cost : null);
      },
      () => {},
    );
  const sub = subscribeEvent(native, "tallyfox://budget-changed", () => void load());
  void load();
  return () => {
    live = false;
    sub.dispose();
  };
}
