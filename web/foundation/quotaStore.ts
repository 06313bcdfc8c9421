// The page's view of every provider's subscription quota: polled from `dock_quota` on the
// settings' cadence, retried with a capped, jittered back-off, paused while nobody can look.
import { pageNative, type Native } from "./bridge";
import { settingsStore, type AppSettings } from "./settingsStore";
import {
  errorText, Listeners, realScheduler, subscribeEvent, useStore,
  type EventSubscription, type Readable, type Scheduler,
} from "./storeKit";

export interface QuotaWindow {
  label: string;
  usedPct: number;
  resetsAt?: string;
  runsOutAt?: string;
  lastsUntilReset?: boolean;
}

export interface ProviderQuota {
  id: string;
  name: string;
  available: boolean;
  plan?: string;
  error?: string;
  /** The error is the keyring's: it stayed locked, so the key kept there did not reach the tool. */
  keyringLocked?: true;
  windows: QuotaWindow[];
}

export interface QuotaState {
  providers: ProviderQuota[];
  claudeProfiles: unknown[];
  loading: boolean;
  retrying: boolean;
  cliOutdated: boolean;
  error: string | null;
  fetchedAt: number | null;
}

export type Connection = "connected" | "stale" | "transientFailure" | "terminalFailure" | "disconnected";
export type Severity = "normal" | "warning" | "critical" | "danger";

export interface ProviderQuotaView {
  id: string;
  name: string;
  connection: Connection;
  planLabel: string | null;
  windows: QuotaWindow[];
  headline: QuotaWindow | null;
  worst: QuotaWindow | null;
  reason: string | null;
  /** The reason is the keyring's, which stayed locked: the next step is its unlock, not a sign-in. */
  keyringLocked: boolean;
  footerLines: string[];
}

export const emptyQuotaState: QuotaState = Object.freeze({
  providers: [],
  claudeProfiles: [],
  loading: false,
  retrying: false,
  cliOutdated: false,
  error: null,
  fetchedAt: null,
});

export const apiKeyProviders: readonly string[] = ["zai", "clinepass"];

// The next step a quota card gives when the keyring stayed locked: the provider's settings list its
// keys, which asks for the unlock (the background runs never ask again once one was dismissed).
export const keyringUnlockStep = "Open its API key settings to unlock the keyring.";

const initialCadenceMs = 120_000;
const backoffBaseMs = 30_000;
const backoffExponentCap = 10;
const jitterCapMs = 5_000;
const staleAfterMs = 600_000;
const forcedRefreshMinAgeMs = 30_000;
const defaultWarningThreshold = 70;

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const textOr = (v: unknown, fallback: string) => (typeof v === "string" && v.trim() !== "" ? v : fallback);
const optionalText = (v: unknown) => (typeof v === "string" ? v : undefined);

// One window as the views may use it; none when it has no finite percentage to show.
function windowFrom(raw: unknown): QuotaWindow | null {
  if (!isRecord(raw)) return null;
  const usedPct = raw["usedPct"];
  if (typeof usedPct !== "number" || !Number.isFinite(usedPct)) return null;
  const w: QuotaWindow = { label: textOr(raw["label"], "--"), usedPct };
  const resetsAt = optionalText(raw["resetsAt"]);
  const runsOutAt = optionalText(raw["runsOutAt"]);
  if (resetsAt !== undefined) w.resetsAt = resetsAt;
  if (runsOutAt !== undefined) w.runsOutAt = runsOutAt;
  if (raw["lastsUntilReset"] === true) w.lastsUntilReset = true;
  return w;
}

// The reply's providers, checked row by row: a bad row is dropped or shown as "--", never the view.
// `keyringLocked`, when given, is why the keyring's keys were not read: a provider that reads its
// key from there and has none says so instead of "no key".
export function providersFrom(raw: unknown, keyringLocked?: string): ProviderQuota[] {
  if (!Array.isArray(raw)) return [];
  const out: ProviderQuota[] = [];
  for (const p of raw) {
    if (!isRecord(p) || typeof p["id"] !== "string") continue;
    const windows = Array.isArray(p["windows"]) ? p["windows"].map(windowFrom).filter((w) => w !== null) : [];
    const provider: ProviderQuota = {
      id: p["id"],
      name: textOr(p["name"], "--"),
      available: p["available"] === true,
      windows,
    };
    const plan = optionalText(p["plan"]);
    const error = optionalText(p["error"]);
    if (plan !== undefined) provider.plan = plan;
    if (error !== undefined) provider.error = error;
    if (keyringLocked && !provider.available && apiKeyProviders.includes(provider.id)) {
      provider.error = keyringLocked;
      provider.keyringLocked = true;
    }
    out.push(provider);
  }
  return out;
}

export function quotaBackoffMs(failures: number, cadenceMs: number, random: number): number {
  if (cadenceMs <= 0) return 0;
  const e = Math.min(Math.max(failures, 1) - 1, backoffExponentCap);
  const base = Math.min(cadenceMs, backoffBaseMs * 2 ** e);
  const jitter = Math.min(1, Math.max(0, random)) * Math.min(jitterCapMs, cadenceMs);
  return Math.min(cadenceMs, base + jitter);
}

export function severityOf(percent: number): Severity {
  if (percent >= 90) return "danger";
  if (percent >= 75) return "critical";
  if (percent >= 50) return "warning";
  return "normal";
}

export function clampPercent(n: number): number {
  return Math.min(100, Math.max(0, Math.floor(n + 0.5)));
}

function worstWindow(windows: readonly QuotaWindow[]): QuotaWindow | null {
  let worst: QuotaWindow | null = null;
  for (const w of windows) if (!worst || w.usedPct > worst.usedPct) worst = w;
  return worst;
}

export function headlineWindow(windows: readonly QuotaWindow[]): QuotaWindow | null {
  const labelled = (part: string) => windows.find((w) => String(w.label).toLowerCase().includes(part));
  return labelled("week") ?? labelled("month") ?? worstWindow(windows);
}

export function formatResetIn(resetsAt: string | null | undefined, now: number | Date = Date.now()): string {
  if (!resetsAt) return "";
  const reset = Date.parse(resetsAt);
  if (Number.isNaN(reset)) return "";
  const seconds = (reset - Number(now)) / 1000;
  if (seconds < 60) return "now";
  const m = Math.floor(seconds / 60);
  const h = Math.floor(m / 60);
  const d = Math.floor(h / 24);
  if (d > 0) return `${d}d ${h % 24}h`;
  if (h > 0) return `${h}h ${m % 60}m`;
  return `${m}m`;
}

export function shortenWindowLabel(label: string): string {
  return label
    .replace(/claude and gpt models/i, "Claude + GPT")
    .replace(/gemini models/i, "Gemini")
    .replace(/five-hour/i, "5-hour");
}

export function withoutLine(lines: readonly string[], text: string | null | undefined): string[] {
  const drop = (text ?? "").trim().toLowerCase();
  if (!drop) return [...lines];
  return lines.filter((line) => line.trim().toLowerCase() !== drop);
}

export function connectionOf(p: ProviderQuota, s: QuotaState, now: number = Date.now()): Connection {
  if (p.available === true) {
    if (s.retrying) return "transientFailure";
    if (s.fetchedAt !== null && now - s.fetchedAt > staleAfterMs) return "stale";
    return "connected";
  }
  return typeof p.error === "string" && p.error !== "" ? "terminalFailure" : "disconnected";
}

function viewOf(p: ProviderQuota, s: QuotaState, now: number): ProviderQuotaView {
  const windows = Array.isArray(p.windows) ? p.windows : [];
  return {
    id: p.id,
    name: p.name,
    connection: connectionOf(p, s, now),
    planLabel: p.plan ?? null,
    windows,
    headline: headlineWindow(windows),
    worst: worstWindow(windows),
    reason: p.error ?? null,
    keyringLocked: p.keyringLocked === true,
    footerLines: s.retrying && s.error ? [`Refresh failed: ${s.error}`] : [],
  };
}

export function providerQuotaView(s: QuotaState, id: string, now: number = Date.now()): ProviderQuotaView | null {
  const p = s.providers.find((x) => x.id === id);
  return p ? viewOf(p, s, now) : null;
}

export function providerQuotaViews(s: QuotaState, now: number = Date.now()): ProviderQuotaView[] {
  return s.providers.map((p) => viewOf(p, s, now));
}

const counts = (v: ProviderQuotaView) => v.connection !== "disconnected" && v.connection !== "terminalFailure";

export function quotaWarnings(
  s: QuotaState,
  threshold: number = defaultWarningThreshold,
  now: number = Date.now(),
): Array<{ name: string; percent: number }> {
  return providerQuotaViews(s, now)
    .filter(counts)
    .map((v) => ({ name: v.name, percent: v.worst?.usedPct ?? 0 }))
    .filter((w) => w.percent >= threshold)
    .sort((a, b) => b.percent - a.percent);
}

export function overallSeverity(s: QuotaState, now: number = Date.now()): Severity {
  let highest = 0;
  for (const v of providerQuotaViews(s, now)) if (counts(v)) highest = Math.max(highest, v.worst?.usedPct ?? 0);
  return severityOf(highest);
}

export interface QuotaStore extends Readable<QuotaState> {
  subscribeQuota(listener: (s: QuotaState) => void): () => void;
  refreshQuota(): Promise<void>;
  /** A read that starts after this call: the stored provider keys changed. */
  reloadQuota(): Promise<void>;
  refreshQuotaIfDue(force: boolean): Promise<void>;
  setQuotaCadence(seconds: number): void;
  fetchQuota(): Promise<void>;
  scheduleQuotaFetch(delayMs: number): void;
  publishQuota(partial: Partial<QuotaState>): void;
}

export interface QuotaDeps {
  native: Native;
  settings: { subscribeSettings(listener: (s: AppSettings) => void): () => void };
  scheduler?: Scheduler;
}

export function createQuotaStore({ native, settings, scheduler = realScheduler }: QuotaDeps): QuotaStore {
  let state: QuotaState = emptyQuotaState;
  const listeners = new Listeners<QuotaState>();
  let timer: unknown = null;
  let running: Promise<void> | null = null;
  let reloading: Promise<void> | null = null;
  let keyChanges = 0; // key-change events heard
  let runningReloadFor = -1; // the keyChanges a reload under way started after; -1 for other reads
  let failures = 0;
  let cadenceMs = initialCadenceMs;
  let suspended = false;
  let subscriptions: Array<{ dispose(): void }> = [];

  function publishQuota(partial: Partial<QuotaState>): void {
    state = { ...state, ...partial };
    listeners.emit(state);
  }

  function cancelTimer(): void {
    if (timer !== null) scheduler.clearTimeout(timer);
    timer = null;
  }

  function scheduleQuotaFetch(delayMs: number): void {
    cancelTimer();
    if (cadenceMs === 0 || listeners.size === 0) return;
    timer = scheduler.setTimeout(() => {
      timer = null;
      if (suspended) scheduleQuotaFetch(cadenceMs);
      else void fetchQuota();
    }, delayMs);
  }

  function failed(partial: Partial<QuotaState>): void {
    failures++;
    publishQuota({ loading: false, retrying: state.providers.length > 0, ...partial });
    scheduleQuotaFetch(quotaBackoffMs(failures, cadenceMs, scheduler.random()));
  }

  function fetchQuota(): Promise<void> {
    if (running) return running;
    runningReloadFor = -1;
    publishQuota({ loading: true });
    running = native
      .invoke<unknown>("dock_quota")
      .then(
        (reply) => {
          const r = (reply && typeof reply === "object" ? reply : {}) as Record<string, unknown>;
          if (r["state"] === "ready") {
            failures = 0;
            publishQuota({
              providers: providersFrom(r["providers"], optionalText(r["keyringLocked"])),
              claudeProfiles: Array.isArray(r["claudeProfiles"]) ? (r["claudeProfiles"] as unknown[]) : [],
              loading: false,
              retrying: false,
              cliOutdated: false,
              error: null,
              fetchedAt: scheduler.now(),
            });
            scheduleQuotaFetch(cadenceMs);
            return;
          }
          failed({
            cliOutdated: r["state"] === "cliOutdated",
            error: r["state"] === "unavailable" && typeof r["message"] === "string" ? r["message"] : null,
          });
        },
        (error) => failed({ error: errorText(error) }),
      )
      .finally(() => {
        running = null;
      });
    return running;
  }

  // A read under way may have started with the old keys: a reload waits for it and reads again,
  // unless it is itself a reload started after the last key change heard of (the event and the
  // settings pane both ask for one per save). Reloads asked for meanwhile share one read.
  function reloadQuota(): Promise<void> {
    if (running && runningReloadFor === keyChanges) return running;
    if (running) {
      reloading ??= running.then(() => {
        reloading = null;
        return reloadQuota();
      });
      return reloading;
    }
    const read = fetchQuota();
    runningReloadFor = keyChanges;
    return read;
  }

  const age = () => (state.fetchedAt === null ? Number.POSITIVE_INFINITY : scheduler.now() - state.fetchedAt);
  const remainder = () => Math.max(0, cadenceMs - (scheduler.now() - (state.fetchedAt ?? 0)));

  function setQuotaCadence(seconds: number): void {
    const next = Math.max(0, seconds) * 1000;
    if (next === cadenceMs) return;
    cadenceMs = next;
    if (listeners.size === 0) return;
    if (cadenceMs === 0) cancelTimer();
    else scheduleQuotaFetch(remainder());
  }

  async function refreshQuotaIfDue(force: boolean): Promise<void> {
    if (force) {
      if (age() >= forcedRefreshMinAgeMs) await fetchQuota();
      return;
    }
    if (cadenceMs === 0 || suspended) return;
    if (age() >= cadenceMs) await fetchQuota();
  }

  function subscribeQuota(listener: (s: QuotaState) => void): () => void {
    const remove = listeners.add(listener);
    listener(state);
    if (listeners.size === 1) {
      const settingsOff = settings.subscribeSettings((s) => setQuotaCadence(s.quotaCadenceSeconds));
      const events: EventSubscription[] = [
        subscribeEvent<{ locked?: boolean; displayOff?: boolean } | null>(native, "tallyfox://system-state", (p) => {
          suspended = p?.locked === true || p?.displayOff === true;
        }),
        subscribeEvent(native, "tallyfox://wake", () => {
          suspended = false;
          void refreshQuotaIfDue(false);
        }),
        subscribeEvent(native, "tallyfox://provider-keys-changed", () => {
          keyChanges++;
          void reloadQuota();
        }),
        // The keyring came up after a read stopped waiting for it: that read lacked its keys.
        subscribeEvent(native, "tallyfox://keyring-answered", () => {
          keyChanges++;
          void reloadQuota();
        }),
      ];
      subscriptions = [{ dispose: settingsOff }, ...events];
      if (state.fetchedAt === null) {
        cancelTimer();
        void fetchQuota();
      } else {
        scheduleQuotaFetch(remainder());
      }
    }
    return () => {
      remove();
      if (listeners.size === 0) {
        cancelTimer();
        for (const s of subscriptions) s.dispose();
        subscriptions = [];
      }
    };
  }

  return {
    subscribeQuota,
    subscribe: subscribeQuota,
    getState: () => state,
    refreshQuota: fetchQuota,
    reloadQuota,
    refreshQuotaIfDue,
    setQuotaCadence,
    fetchQuota,
    scheduleQuotaFetch,
    publishQuota,
  };
}

export const quotaStore = createQuotaStore({ native: pageNative, settings: settingsStore });
export const subscribeQuota = (listener: (s: QuotaState) => void) => quotaStore.subscribeQuota(listener);
export const refreshQuota = () => quotaStore.refreshQuota();
export const refreshQuotaIfDue = (force: boolean) => quotaStore.refreshQuotaIfDue(force);

export function useQuota(store: QuotaStore = quotaStore): QuotaState {
  return useStore(store);
}
