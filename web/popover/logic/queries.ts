// The popover's three usage queries (on screen, today, tray), how a selection becomes a query,
// and how replies are filed: by query key, judged against the selection when they land.
import type { Native } from "../../foundation/bridge";
import { errorText } from "../../foundation/storeKit";
import { queryKey, type PayloadCache, type UsageQuery } from "../../foundation/usageCache";
import type { UsagePayload } from "./payload";

export interface Selection {
  period: string;
  pickedDays: string[];
  scope: string;
  claudeConfigSourceId: string | null;
  provider: string;
}

export const initialSelection: Selection = Object.freeze({
  period: "today",
  pickedDays: [],
  scope: "local",
  claudeConfigSourceId: null,
  provider: "all",
}) as Selection;

/** The scope the query, the scope tabs and the hero use: several picked days are local only. */
export function effectiveScope(sel: Selection): string {
  return sel.pickedDays.length > 1 ? "local" : sel.scope;
}

export function currentQueryOf(sel: Selection): UsageQuery {
  return {
    period: sel.period,
    provider: sel.provider,
    days: sel.pickedDays,
    scope: effectiveScope(sel),
    claudeConfigSourceId: sel.claudeConfigSourceId,
  };
}

export const todayQuery: UsageQuery = Object.freeze({
  period: "today",
  provider: "all",
  days: [],
  scope: "local",
  claudeConfigSourceId: null,
});

export function menubarQueryOf(settings: { menubarPeriod: string; menubarScope: string }): UsageQuery {
  return { period: settings.menubarPeriod, provider: "all", days: [], scope: settings.menubarScope, claudeConfigSourceId: null };
}

export function selectProvider(sel: Selection, id: string): Selection {
  const keepsConfig = id === "all" || id === "claude";
  return { ...sel, provider: id, claudeConfigSourceId: keepsConfig ? sel.claudeConfigSourceId : null };
}

export function selectPeriod(sel: Selection, period: string): Selection {
  return { ...sel, period, pickedDays: [] };
}

export function selectDays(sel: Selection, days: readonly string[]): Selection {
  return { ...sel, pickedDays: [...days] };
}

export function selectScope(sel: Selection, scope: string): Selection {
  return scope === "combined" ? { ...sel, scope, provider: "all", claudeConfigSourceId: null } : { ...sel, scope };
}

export function selectConfig(sel: Selection, id: string | null): Selection {
  return id === null ? { ...sel, claudeConfigSourceId: null } : { ...sel, claudeConfigSourceId: id, provider: "all", scope: "local" };
}

export const staleAfterMs = 60_000;

export function isStale(cache: PayloadCache<UsagePayload>, q: UsageQuery): boolean {
  return cache.age(q) >= staleAfterMs;
}

/**
 * The tool is missing: the runner's own text and the wording older builds used both count;
 * `cli_status` then decides whether the setup screen shows.
 */
export function isMissingToolError(text: string): boolean {
  return text.includes("CLI not found") || text.includes("No TallyFox CLI found");
}

export interface CliStatus {
  found: boolean;
  program?: string;
  version?: string | null;
  min_version?: string;
  compatible: boolean;
  error?: string | null;
}

/**
 * Which setup screen a status asks for. A tool that is there but fails (exits with an error,
 * hangs) is not a missing one: it gets its error, never the install guide.
 */
/** The version number in what the tool printed ("tallyfox 0.9.8" reads "0.9.8"): its first word
 *  that starts with a digit, as the native check reads it; the text itself when there is none. */
export function versionWord(text: string): string {
  return text.split(/\s+/).find((w) => /^[0-9]/.test(w)) ?? text.trim();
}

export function cliSetupState(status: CliStatus): "outdated" | "missing" | "failing" {
  if (status.found) return "outdated";
  const lines = (status.error ?? "").split("\n").filter((l) => l.trim() !== "");
  return lines.every(isMissingToolError) ? "missing" : "failing";
}

export interface FetchOptions {
  includeOptimize: boolean;
  showOverlay: boolean;
}

/** What a reply changes in the root's state. */
export interface QueryPatch {
  payload?: UsagePayload;
  todayPayload?: UsagePayload;
  menubarPayload?: UsagePayload;
  /** Keys of the queries whose loading overlay is up; the overlay shows for the current one only. */
  loadingKeys?: readonly string[];
  error?: string | null;
  updatedAt?: number;
  cliStatus?: CliStatus;
}

export interface QueryDeps {
  native: Native;
  cache: PayloadCache<UsagePayload>;
  now(): number;
  /** The selection's query as it is at the moment of asking. */
  current(): UsageQuery;
  menubar(): UsageQuery;
  update(patch: QueryPatch): void;
  quota: { refreshQuota(): Promise<void>; refreshQuotaIfDue(force: boolean): Promise<void> };
}

/** The query a "tallyfox://usage-progress" event names (the arguments its request was sent with). */
export function progressQuery(payload: unknown): UsageQuery | null {
  if (typeof payload !== "object" || payload === null) return null;
  const p = payload as Record<string, unknown>;
  const texts = [p["period"], p["provider"], p["scope"]];
  if (!texts.every((t) => typeof t === "string")) return null;
  if (!Array.isArray(p["days"]) || !p["days"].every((d) => typeof d === "string")) return null;
  const source = p["claudeConfigSource"];
  return {
    period: p["period"] as string,
    provider: p["provider"] as string,
    days: p["days"] as string[],
    scope: p["scope"] as string,
    claudeConfigSourceId: typeof source === "string" ? source : null,
  };
}

export interface QueryRunner {
  fetchQuery(q: UsageQuery, options: FetchOptions): Promise<void>;
  refreshAll(options: FetchOptions): Promise<void>;
  manualRefresh(): Promise<void>;
  /** Asks `cli_status`; resolves to the reply, or null when the call failed. */
  probeCli(): Promise<CliStatus | null>;
  /** The tool is writing for this query's request (a progress event). */
  noteOutput(q: UsageQuery): void;
  /** Whether the request now in flight for this query has shown that its tool is at work. */
  showsOutput(q: UsageQuery): boolean;
}

export function fetchArgs(q: UsageQuery, includeOptimize: boolean): Record<string, unknown> {
  return {
    period: q.period,
    provider: q.provider,
    days: [...q.days],
    scope: q.scope,
    claudeConfigSource: q.claudeConfigSourceId,
    includeOptimize,
  };
}

export function createQueryRunner(deps: QueryDeps): QueryRunner {
  const { native, cache } = deps;
  const isCurrent = (q: UsageQuery) => queryKey(q) === queryKey(deps.current());
  // Loading belongs to the query that asked for it: switching to another query (cached or not)
  // never inherits an overlay, and coming back to one still in flight shows its overlay again.
  const loadingKeys = new Set<string>();
  const setLoading = (key: string, on: boolean) => {
    if (loadingKeys.has(key) === on) return;
    if (on) loadingKeys.add(key);
    else loadingKeys.delete(key);
    deps.update({ loadingKeys: [...loadingKeys] });
  };
  // Each flight has its own id, so one that the watchdog gave up on and that ends later clears
  // neither the flight record nor the overlay of the fetch that replaced it.
  const flights = new Map<string, number>();
  let flightSeq = 0;
  // Keys whose flight has heard from its tool: a run that writes is alive, and the native side
  // ends it within its own limits, so the page waits for it rather than asking again.
  const writing = new Set<string>();

  async function probeCli(): Promise<CliStatus | null> {
    try {
      const status = await native.invoke<CliStatus>("cli_status");
      deps.update({ cliStatus: status });
      return status;
    } catch {
      return null;
    }
  }

  async function fetchQuery(q: UsageQuery, options: FetchOptions): Promise<void> {
    const key = queryKey(q);
    // A fetch already under way answers this request too; it now owes the overlay as well.
    if (options.showOverlay && isCurrent(q)) setLoading(key, true);
    if (cache.isInFlight(q)) return;
    cache.markInFlight(q);
    const flight = ++flightSeq;
    flights.set(key, flight);
    writing.delete(key);
    try {
      let reply = await native.invoke<UsagePayload>("fetch_payload", fetchArgs(q, options.includeOptimize));
      if (!options.includeOptimize) {
        const earlier = cache.get(q);
        if (earlier && earlier.optimize !== undefined && reply && typeof reply === "object") {
          reply = { ...reply, optimize: earlier.optimize };
        }
      }
      cache.set(q, reply);
      const patch: QueryPatch = {};
      if (isCurrent(q)) Object.assign(patch, { error: null, payload: reply, updatedAt: deps.now() });
      if (queryKey(q) === queryKey(todayQuery)) patch.todayPayload = reply;
      if (queryKey(q) === queryKey(deps.menubar())) patch.menubarPayload = reply;
      deps.update(patch);
      // The data is in: whatever else may still be under way for this key, no overlay hides it.
      setLoading(key, false);
    } catch (error) {
      const text = errorText(error);
      if (isMissingToolError(text)) void probeCli();
      else if (isCurrent(q)) deps.update({ error: text });
    } finally {
      if (flights.get(key) === flight) {
        flights.delete(key);
        writing.delete(key);
        cache.clearInFlight(q);
        setLoading(key, false);
      }
    }
  }

  async function refreshAll(options: FetchOptions): Promise<void> {
    const q = deps.current();
    const seen = new Set([queryKey(q)]);
    for (const b of [todayQuery, deps.menubar()]) {
      const key = queryKey(b);
      if (seen.has(key)) continue;
      seen.add(key);
      void fetchQuery(b, { includeOptimize: false, showOverlay: false });
    }
    void deps.quota.refreshQuotaIfDue(false).catch(() => {});
    await fetchQuery(q, options);
  }

  async function manualRefresh(): Promise<void> {
    void deps.quota.refreshQuota().catch(() => {});
    await refreshAll({ includeOptimize: true, showOverlay: true });
  }

  function noteOutput(q: UsageQuery): void {
    const key = queryKey(q);
    if (flights.has(key)) writing.add(key);
  }

  function showsOutput(q: UsageQuery): boolean {
    return writing.has(queryKey(q));
  }

  return { fetchQuery, refreshAll, manualRefresh, probeCli, noteOutput, showsOutput };
}
