import { describe, expect, it } from "vitest";
import { emptyQuotaState, providerQuotaView, type QuotaState } from "../foundation/quotaStore";
import {
  connectionHint, defaultSignInHint, howItWorks, keyringLockedHint, keysUnreadHint, signInHint, windowsNote, windowsNoteParts, type KeysUnread,
} from "./providerTexts";

describe("provider texts", () => {
  it.each(["__proto__", "constructor", "toString", "hasOwnProperty", "nosuch"])(
    "an id %j from the tool gets the default texts",
    (id) => {
      expect(signInHint(id)).toBe(defaultSignInHint);
      expect(howItWorks(id, "Foo")).toBe(
        "Foo quota comes from the tallyfox CLI, which reads the credential the provider's own tools left on this machine.",
      );
    },
  );

  it("names this machine's paths, not the Windows profile", () => {
    expect(howItWorks("codex", "Codex")).toContain("~/.codex/auth.json");
    for (const id of ["codex", "gemini", "copilot", "kimi", "zai", "grok", "clinepass", "devin", "commandcode"]) {
      expect(howItWorks(id, id)).not.toMatch(/%USERPROFILE%|%LOCALAPPDATA%|\\/);
    }
  });

  const quota = (providers: QuotaState["providers"], extra: Partial<QuotaState> = {}): QuotaState => ({
    ...emptyQuotaState, providers, fetchedAt: Date.now(), ...extra,
  });
  const codexFailed = (error?: string) => quota([{ id: "codex", name: "Codex", available: false, windows: [], ...(error ? { error } : {}) }]);

  it.each<[string, string, QuotaState, string]>([
    ["no providers yet", "codex", quota([]), "Waiting for the first quota reading."],
    ["absent from the state", "gemini", codexFailed("x"), "Run the Gemini CLI once to sign in, then click Retry."],
    ["terminal failure with reason", "codex", codexFailed("Token expired"), "Token expired. Run `codex login` and choose a ChatGPT plan, then click Retry."],
    ["not signed in", "codex", codexFailed(), "Run `codex login` and choose a ChatGPT plan, then click Retry."],
    ["connected with plan", "claude", quota([{ id: "claude", name: "Claude", available: true, plan: "Max", windows: [] }]), "Plan: Max"],
    ["connected without plan", "claude", quota([{ id: "claude", name: "Claude", available: true, windows: [] }]), "Live quota is available to the popover and the Capacity Dock."],
    ["retrying", "claude", quota([{ id: "claude", name: "Claude", available: true, windows: [] }], { retrying: true, error: "CLI timed out" }), "CLI timed out"],
    ["retrying without error", "claude", quota([{ id: "claude", name: "Claude", available: true, windows: [] }], { retrying: true }), "The last refresh failed; the next one is already scheduled."],
    ["unknown id __proto__ in the state", "__proto__", quota([{ id: "__proto__", name: "X", available: false, windows: [] }]), defaultSignInHint],
  ])("hint: %s", (_n, id, q, hint) => {
    expect(connectionHint(id, providerQuotaView(q, id), q)).toBe(hint);
  });

  const zaiFailed = (error?: string) => quota([{ id: "zai", name: "Z.ai", available: false, windows: [], ...(error ? { error } : {}) }]);
  const lockedText = "The keyring stayed locked, so the API key kept in it could not be read.";
  const zaiLocked = quota([{ id: "zai", name: "Z.ai", available: false, windows: [], error: lockedText, keyringLocked: true }]);
  const piHint = "Sign in with the Pi CLI, or set ZAI_API_KEY, then click Retry.";
  it.each<[string, QuotaState, KeysUnread, string]>([
    ["a reason without a full stop", zaiFailed("No API key configured"), "none", `No API key configured. ${piHint}`],
    ["a reason with one", zaiFailed("Token expired."), "none", `Token expired. ${piHint}`],
    ["a reason ending in a question", zaiFailed("Signed out?"), "none", `Signed out? ${piHint}`],
    ["a blank reason", zaiFailed("  "), "none", piHint],
    ["keys unread, with a reason", zaiFailed("No API key configured"), "unread", `No API key configured. ${keysUnreadHint}`],
    ["keys unread, not signed in", zaiFailed(), "unread", keysUnreadHint],
    ["keys unread, no reading yet", quota([]), "unread", "Waiting for the first quota reading."],
    // The lock, said once, with the step that opens it: never Retry, never a sign-in.
    ["the run's keyring stayed locked", zaiLocked, "none", keyringLockedHint],
    ["the run's and the key group's keyring stayed locked", zaiLocked, "locked", keyringLockedHint],
    ["the key group's keyring stayed locked, the tool's reason", zaiFailed("No API key configured"), "locked", keyringLockedHint],
    ["the key group's keyring stayed locked, not signed in", zaiFailed(), "locked", keyringLockedHint],
  ])("hint of a keyed provider: %s", (_n, q, keys, hint) => {
    expect(connectionHint("zai", providerQuotaView(q, "zai"), q, keys)).toBe(hint);
  });

  it("says the locked keyring once, with one step that works from the pane", () => {
    expect(keyringLockedHint).toBe(`${lockedText} Click Unlock Keyring under API key below.`);
    expect(keyringLockedHint).not.toMatch(/Retry|[Ss]ign in|settings/);
  });

  it("joins window percentages with a middle dot", () => {
    const q = quota([{ id: "claude", name: "Claude", available: true, windows: [{ label: "Five-hour", usedPct: 41.6 }, { label: "Weekly", usedPct: 7 }] }]);
    expect(windowsNote(providerQuotaView(q, "claude"))).toBe("Five-hour 42%  \u00b7  Weekly 7%");
    expect(windowsNote(null)).toBe("");
  });

  it("keeps a window whose label holds a middle dot in one part", () => {
    const q = quota([{ id: "claude", name: "Claude", available: true, windows: [{ label: "Weekly", usedPct: 78 }, { label: "Weekly · Opus", usedPct: 39 }] }]);
    expect(windowsNoteParts(providerQuotaView(q, "claude"))).toEqual(["Weekly 78%", "Weekly · Opus 39%"]);
    expect(windowsNote(providerQuotaView(q, "claude"))).toBe("Weekly 78%  \u00b7  Weekly · Opus 39%");
    expect(windowsNoteParts(null)).toEqual([]);
  });
});
