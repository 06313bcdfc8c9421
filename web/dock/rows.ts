// The rings the rail shows: one row per provider (or per Claude profile), which of them are
// listed, which one leads, and in what order they sit on the rail. The quota rows arrive from
// the command-line tool as it printed them, so every field is read defensively: one bad row
// must not take the rail down.
import { clampPercent, headlineWindow, type QuotaState } from "../foundation/quotaStore";
import { providerDisplayName } from "./metrics";
import { dockScaleLimits, type DockPrefs, type DockPrefsPatch } from "./prefs";

export interface DockWindow {
  label: string;
  /** NaN when the tool gave no usable number: the ring then shows "--". */
  usedPct: number;
  resetsAt?: string;
}

export interface TodayTotals {
  cost: number;
  inputTokens: number;
  outputTokens: number;
  calls: number;
}

export interface DockRow {
  id: string;
  baseId?: string;
  name: string;
  available: boolean;
  plan?: string;
  windows: DockWindow[];
  error?: string;
  /** The error is the keyring's, which stayed locked: its unlock is the next step, not a sign-in. */
  keyringLocked?: true;
  today?: TodayTotals;
  caption?: string;
}

export type Anchor = "start" | "end";

const claudeId = "claude";

function objectOf(raw: unknown): Record<string, unknown> | null {
  return raw && typeof raw === "object" && !Array.isArray(raw) ? (raw as Record<string, unknown>) : null;
}

const text = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
const finiteOr = (v: unknown, fallback: number): number => (typeof v === "number" && Number.isFinite(v) ? v : fallback);

export function readWindows(raw: unknown): DockWindow[] {
  if (!Array.isArray(raw)) return [];
  const out: DockWindow[] = [];
  for (const entry of raw) {
    const w = objectOf(entry);
    if (!w) continue;
    const resetsAt = text(w["resetsAt"]);
    out.push({
      label: text(w["label"]) ?? "",
      usedPct: finiteOr(w["usedPct"], Number.NaN),
      ...(resetsAt !== undefined && { resetsAt }),
    });
  }
  return out;
}

export function readToday(raw: unknown): TodayTotals | undefined {
  const t = objectOf(raw);
  if (!t) return undefined;
  return {
    cost: finiteOr(t["cost"], 0),
    inputTokens: finiteOr(t["inputTokens"], 0),
    outputTokens: finiteOr(t["outputTokens"], 0),
    calls: finiteOr(t["calls"], 0),
  };
}

function optional(key: "plan" | "error", value: unknown): Partial<DockRow> {
  const v = text(value);
  return v === undefined ? {} : { [key]: v };
}

/** A provider row of the quota reply, or null when it has no id to be shown under. */
export function readProviderRow(raw: unknown): DockRow | null {
  const p = objectOf(raw);
  const id = text(p?.["id"]);
  if (!p || !id) return null;
  // The quota store already shows a missing name as "--"; the dock has a better name for known ids.
  const name = text(p["name"]);
  return {
    id,
    name: name && name !== "--" ? name : providerDisplayName(id),
    available: p["available"] === true,
    ...optional("plan", p["plan"]),
    ...optional("error", p["error"]),
    ...(p["keyringLocked"] === true && { keyringLocked: true as const }),
    windows: readWindows(p["windows"]),
  };
}

export function readProfileRow(raw: unknown): DockRow | null {
  const p = objectOf(raw);
  const id = text(p?.["id"]);
  if (!p || !id) return null;
  const label = text(p["label"]) || id;
  const today = readToday(p["today"]);
  return {
    id,
    baseId: claudeId,
    name: label,
    available: p["available"] === true,
    ...optional("plan", p["plan"]),
    ...optional("error", p["error"]),
    windows: readWindows(p["windows"]),
    ...(today && { today }),
    caption: label === "Default Claude" ? "Default" : label,
  };
}

function readAll(list: readonly unknown[], read: (raw: unknown) => DockRow | null): DockRow[] {
  const out: DockRow[] = [];
  for (const raw of Array.isArray(list) ? list : []) {
    const row = read(raw);
    if (row) out.push(row);
  }
  return out;
}

export const baseIdOf = (row: DockRow): string => row.baseId ?? row.id;
export const isProfileRow = (row: DockRow): boolean => row.baseId !== undefined && row.baseId !== row.id;

/** The ring's percent: the headline window's use, or null ("--") when there is none to show. */
export function ringPercent(row: DockRow): number | null {
  if (!row.available) return null;
  const w = headlineWindow(row.windows);
  return w && Number.isFinite(w.usedPct) ? clampPercent(w.usedPct) : null;
}

export function pickPreferred(preferred: string | null, ids: readonly string[]): string | null {
  if (preferred !== null && ids.includes(preferred)) return preferred;
  return ids[0] ?? null;
}

export function firstUniqueProviders(ids: readonly string[], limit: number = dockScaleLimits.maxProviders): string[] {
  return [...new Set(ids)].slice(0, limit);
}

export interface RowModel {
  all: DockRow[];
  listed: DockRow[];
  primaryId: string;
  primary: DockRow;
  /** The rows the expanded rail shows, primary first. */
  list: DockRow[];
  separate: boolean;
  captioned: boolean;
  loading: boolean;
}

export function rowModel(prefs: DockPrefs, quota: QuotaState): RowModel {
  const providers = readAll(quota.providers, readProviderRow);
  const profiles = readAll(quota.claudeProfiles, readProfileRow);
  const separate = prefs.claudeProfiles === "separate" && profiles.length > 1;
  const all = separate ? providers.flatMap((p) => (p.id === claudeId ? profiles : [p])) : providers;
  const listed =
    prefs.providers.length > 0 ? all.filter((r) => prefs.providers.includes(baseIdOf(r))) : all.filter((r) => r.available);
  const preferred = separate && prefs.preferred === claudeId ? (profiles[0]?.id ?? null) : prefs.preferred;
  const primaryId =
    pickPreferred(preferred, listed.map((r) => r.id)) ?? preferred ?? all[0]?.id ?? claudeId;
  const primary = all.find((r) => r.id === primaryId) ?? {
    id: primaryId,
    name: providerDisplayName(primaryId),
    available: false,
    windows: [],
  };
  const rest = listed.filter((r) => r.id !== primaryId);
  const list = listed.length > 0 ? [primary, ...rest] : [primary];
  return {
    all,
    listed,
    primaryId,
    primary,
    list,
    separate,
    captioned: separate && list.some((r) => baseIdOf(r) === claudeId),
    loading: quota.fetchedAt === null && quota.error === null,
  };
}

/** The rows in rail order: the primary sits at the rail's fixed end. */
export function orderedRows(model: RowModel, expanded: boolean, anchor: Anchor): DockRow[] {
  const shown = expanded ? model.list : [model.primary];
  return anchor === "end" ? [...shown].reverse() : shown;
}

/**
 * The provider list the dock keeps on its own while the user has not picked one: the preferred
 * provider, then what is stored, then what is connected, at most five.
 */
export function autoProviderList(prefs: DockPrefs, availableIds: readonly string[], allIds: readonly string[]): DockPrefsPatch | null {
  if (prefs.manualSelection) return null;
  if (availableIds.length === 0 && prefs.providers.length === 0) return null;
  const lead =
    prefs.preferred !== null && !prefs.providers.includes(prefs.preferred) && allIds.includes(prefs.preferred)
      ? [prefs.preferred]
      : [];
  const result = firstUniqueProviders([...lead, ...prefs.providers, ...availableIds]);
  if (result.length === 0) return null;
  if (result.length === prefs.providers.length && result.every((id, i) => prefs.providers[i] === id)) return null;
  const patch: DockPrefsPatch = { providers: result };
  const preferred = pickPreferred(prefs.preferred, result);
  if (preferred !== prefs.preferred) patch.preferred = preferred;
  return patch;
}

/**
 * autoProviderList that runs only when its inputs changed. A failed write leaves the stored
 * preferences as they were, and sending the same patch again would only fail again, in a loop
 * against a locked or read-only file.
 */
export function createAutoProviderList(): (prefs: DockPrefs, quota: QuotaState) => DockPrefsPatch | null {
  let lastInputs: string | null = null;
  return (prefs, quota) => {
    const rows = readAll(quota.providers, readProviderRow);
    const available = rows.filter((r) => r.available).map((r) => r.id);
    const all = rows.map((r) => r.id);
    const inputs = JSON.stringify([prefs.providers, prefs.preferred, prefs.manualSelection, available, all]);
    if (inputs === lastInputs) return null;
    lastInputs = inputs;
    return autoProviderList(prefs, available, all);
  };
}
