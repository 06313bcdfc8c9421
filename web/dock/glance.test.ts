import { describe, expect, it } from "vitest";
import { emptyQuotaState } from "../foundation/quotaStore";
import {
  connectionLines, connectLabel, contextFraction, formatTokensShort, glanceFooterLines, groupDigits,
  profileSessions, sessionSubtitle, sessionTitle,
} from "./glance";
import type { DockRow } from "./rows";

const row = (over: Partial<DockRow> = {}): DockRow => ({ id: "codex", name: "Codex", available: true, windows: [], ...over });
const windows = (n: number) => Array.from({ length: n }, (_, i) => ({ label: `W${i}`, usedPct: i }));
const now = Date.parse("2030-01-01T12:00:00Z");

describe("card texts", () => {
  it.each([
    [1_234_567, "1.2M"], [12_345, "12k"], [999.4, "999"], [2_500_000_000, "2.5B"], [0, "0"],
  ])("formatTokensShort(%d) = %s", (n, text) => {
    expect(formatTokensShort(n)).toBe(text);
  });

  it("groups digits", () => {
    expect(groupDigits(1_204.6)).toBe("1,205");
  });

  it.each([
    { name: "just now", fetchedAt: now - 59_000, row: row(), lines: ["Checked just now"] },
    { name: "minutes", fetchedAt: now - 5 * 60_000, row: row(), lines: ["Checked 5m ago"] },
    { name: "hours", fetchedAt: now - 125 * 60_000, row: row(), lines: ["Checked 2h 5m ago"] },
    { name: "one hidden window, singular", fetchedAt: now, row: row({ windows: windows(5) }), lines: ["Checked just now", "1 more window not shown"] },
    { name: "hidden windows, plural", fetchedAt: null, row: row({ windows: windows(7) }), lines: ["3 more windows not shown"] },
    { name: "a line equal to the error is dropped", fetchedAt: now, row: row({ error: " checked JUST now " }), lines: [] },
  ])("footer: $name", ({ fetchedAt, row, lines }) => {
    expect(glanceFooterLines(row, fetchedAt, now)).toEqual(lines);
  });

  it.each([
    { row: row({ id: "zai", baseId: "zai", available: false }), label: "Add API Key" },
    { row: row({ available: false, error: "expired" }), label: "Reconnect" },
    { row: row({ available: false }), label: "Connect" },
    { row: row({ id: "zai", baseId: "zai", available: false, error: "locked", keyringLocked: true }), label: "Unlock Keyring" },
  ])("connect button says $label", ({ row, label }) => {
    expect(connectLabel(row)).toBe(label);
  });

  it("explains a missing connection, preferring the outdated CLI and the quota error", () => {
    const r = row({ available: false, error: "token expired" });
    expect(connectionLines("terminalFailure", r, emptyQuotaState)).toEqual([
      "Reconnect required", "token expired",
      "Sign in with the Codex app or CLI. The dock checks again on the quota refresh cadence.",
    ]);
    expect(connectionLines("disconnected", r, { ...emptyQuotaState, cliOutdated: true })).toEqual([
      "Not connected", "CLI update needed for live quota. Run npm install -g tallyfox.",
    ]);
    expect(connectionLines("disconnected", r, { ...emptyQuotaState, error: "tool missing" })[1]).toBe("tool missing");
    expect(connectionLines("loading", r, emptyQuotaState)).toEqual(["Refreshing…"]);
    expect(connectionLines("connected", r, emptyQuotaState)).toEqual([]);
  });

  it("says a keyring that stayed locked once, with its unlock as the step, never a sign-in", () => {
    const locked = "The keyring stayed locked, so the API key kept in it could not be read.";
    const r = row({ id: "zai", name: "Z.ai", baseId: "zai", available: false, error: locked, keyringLocked: true });
    const lines = connectionLines("terminalFailure", r, emptyQuotaState);
    expect(lines).toEqual(["Keyring locked", locked, "Open its API key settings to unlock the keyring."]);
    expect(lines.join(" ")).not.toMatch(/[Ss]ign in|Reconnect/);
  });

  it("describes sessions", () => {
    const s = { id: "a", provider: "claude", claudeConfigSourceId: "work", project: "fox", branch: "main", model: "opus", startedAt: "2030-01-01T10:55:30Z" };
    expect(sessionTitle(s)).toBe("fox · main");
    expect(sessionSubtitle(s, now)).toBe("opus · 1h 4m");
    expect(sessionSubtitle({ ...s, model: null, startedAt: "nope" }, now)).toBe("");
    expect(profileSessions([s, { ...s, claudeConfigSourceId: "home" }], "work")).toEqual([s]);
    expect(contextFraction({ ...s, contextTokens: 300, contextWindow: 200 })).toBe(1);
    expect(contextFraction({ ...s, contextTokens: 300, contextWindow: 0 })).toBeNull();
  });
});
