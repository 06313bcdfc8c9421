// The texts of the glance card: sessions, today's totals, connection lines and the footer.
import { apiKeyProviders, keyringUnlockStep, type Connection, type QuotaState, withoutLine } from "../foundation/quotaStore";
import type { LiveSession } from "./feeds";
import { providerDisplayName } from "./metrics";
import { baseIdOf, isProfileRow, type DockRow } from "./rows";

export type CardConnection = Connection | "loading";

const maxWindows = 4;
const idleAfterSeconds = 120;

/** Short token counts for tight spaces: 1.2M, 12k, 999. */
export function formatTokensShort(n: number): string {
  if (!Number.isFinite(n)) return "0";
  if (n >= 1_000_000_000) return `${(n / 1_000_000_000).toFixed(1)}B`;
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1_000) return `${Math.round(n / 1_000)}k`;
  return String(Math.round(n));
}

export function groupDigits(n: number): string {
  return String(Math.round(Number.isFinite(n) ? n : 0)).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

export function runningText(n: number): string {
  return n === 0 ? "none running" : `${n} running`;
}

export function providerSessions(sessions: readonly LiveSession[], providerId: string): LiveSession[] {
  return sessions.filter((s) => s.provider === providerId);
}

export function profileSessions(sessions: readonly LiveSession[], profileId: string): LiveSession[] {
  return sessions.filter((s) => s.provider === "claude" && s.claudeConfigSourceId === profileId);
}

export function rowSessions(sessions: readonly LiveSession[], row: DockRow): LiveSession[] {
  return isProfileRow(row) ? profileSessions(sessions, row.id) : providerSessions(sessions, row.id);
}

export function contextFraction(s: LiveSession): number | null {
  const tokens = s.contextTokens;
  const window = s.contextWindow;
  if (typeof tokens !== "number" || typeof window !== "number" || !(window > 0)) return null;
  return Math.min(1, Math.max(0, tokens / window));
}

export function contextLeft(s: LiveSession): number {
  return Math.max(0, (s.contextWindow ?? 0) - (s.contextTokens ?? 0));
}

export function sessionTitle(s: LiveSession): string {
  const project = s.project ?? "";
  return s.branch ? `${project} · ${s.branch}` : project;
}

export function sessionAge(startedAt: string | null | undefined, now: number): string {
  const start = startedAt ? Date.parse(startedAt) : Number.NaN;
  if (Number.isNaN(start)) return "";
  const minutes = Math.max(0, Math.floor((now - start) / 60_000));
  const h = Math.floor(minutes / 60);
  return h > 0 ? `${h}h ${minutes % 60}m` : `${minutes}m`;
}

export function sessionSubtitle(s: LiveSession, now: number): string {
  return [s.model ?? "", sessionAge(s.startedAt, now)].filter((part) => part !== "").join(" · ");
}

export const isIdleSession = (s: LiveSession): boolean => (s.idleSeconds ?? 0) > idleAfterSeconds;

export function pillsHeight(count: number, pillHeight: number, pillGap: number): number {
  const n = Math.min(count, 4);
  return n <= 0 ? 0 : n * pillHeight + (n - 1) * pillGap;
}

export function cardTitle(row: DockRow): string {
  if (!isProfileRow(row)) return row.name;
  return `${providerDisplayName(baseIdOf(row))} · ${row.name}`;
}

// A keyring that stayed locked kept the key from the tool: signing in would not help.
export const keyringLockedTitle = "Keyring locked";

export function connectInstruction(row: DockRow, quota: QuotaState): string {
  if (quota.cliOutdated) return "CLI update needed for live quota. Run npm install -g tallyfox.";
  if (quota.error) return quota.error;
  if (row.keyringLocked) return keyringUnlockStep;
  const name = providerDisplayName(baseIdOf(row));
  return `Sign in with the ${name} app or CLI. The dock checks again on the quota refresh cadence.`;
}

/** The lines under the header that say how current the numbers are, or why there are none. */
export function connectionLines(connection: CardConnection, row: DockRow, quota: QuotaState): string[] {
  switch (connection) {
    case "loading":
      return ["Refreshing…"];
    case "stale":
      return ["Last known usage · refreshing"];
    case "transientFailure":
      return ["Last known usage · retrying"];
    case "disconnected":
      return ["Not connected", connectInstruction(row, quota)];
    case "terminalFailure":
      return [row.keyringLocked ? keyringLockedTitle : "Reconnect required", ...(row.error ? [row.error] : []), connectInstruction(row, quota)];
    default:
      return [];
  }
}

export function connectLabel(row: DockRow): string {
  if (row.keyringLocked) return "Unlock Keyring";
  if (apiKeyProviders.includes(baseIdOf(row))) return "Add API Key";
  return row.error ? "Reconnect" : "Connect";
}

export function shownWindows<T>(windows: readonly T[]): T[] {
  return windows.slice(0, maxWindows);
}

export function glanceFooterLines(row: DockRow, fetchedAt: number | null, now: number): string[] {
  const lines: string[] = [];
  if (fetchedAt !== null) {
    const minutes = Math.max(0, Math.floor((now - fetchedAt) / 60_000));
    if (minutes < 1) lines.push("Checked just now");
    else if (minutes < 60) lines.push(`Checked ${minutes}m ago`);
    else lines.push(`Checked ${Math.floor(minutes / 60)}h ${minutes % 60}m ago`);
  }
  const hidden = row.windows.length - maxWindows;
  if (hidden > 0) lines.push(`${hidden} more ${hidden === 1 ? "window" : "windows"} not shown`);
  return withoutLine(lines, row.error).slice(0, 2);
}
