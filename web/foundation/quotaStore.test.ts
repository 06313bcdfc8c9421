import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  clampPercent, connectionOf, createQuotaStore, emptyQuotaState, formatResetIn, headlineWindow, overallSeverity,
  providerQuotaView, providerQuotaViews, providersFrom, quotaBackoffMs, quotaWarnings, severityOf, shortenWindowLabel, withoutLine,
  type ProviderQuota, type QuotaState,
} from "./quotaStore";
import { defaultSettings, type AppSettings } from "./settingsStore";
import { realScheduler } from "./storeKit";
import { MockNative, settle } from "./testing/mockNative";

const win = (label: string, usedPct: number) => ({ label, usedPct });
const provider = (id: string, pct: number[], extra: Partial<ProviderQuota> = {}): ProviderQuota => ({
  id, name: id.toUpperCase(), available: true, windows: pct.map((p, i) => win(`w${i}`, p)), ...extra,
});
const stateWith = (providers: ProviderQuota[], extra: Partial<QuotaState> = {}): QuotaState => ({
  ...emptyQuotaState, providers, fetchedAt: 0, ...extra,
});

describe("reply rows", () => {
  const good = { id: "claude", name: "Claude", available: true, windows: [{ label: "5-hour", usedPct: 41 }] };
  it.each<[string, unknown, unknown[]]>([
    ["not an array", { a: 1 }, []],
    ["null", null, []],
    ["a non-object provider is skipped", [7, "x", null, [good], good], [good]],
    ["a provider without a text id is skipped", [{ ...good, id: 3 }, good], [good]],
    ["a missing name shows as --", [{ ...good, name: undefined }], [{ ...good, name: "--" }]],
    ["a blank name shows as --", [{ ...good, name: " " }], [{ ...good, name: "--" }]],
    ["non-array windows read as none", [{ ...good, windows: { label: "x" } }], [{ ...good, windows: [] }]],
    ["available only when true", [{ ...good, available: "yes" }], [{ ...good, available: false }]],
    [
      "windows without a finite usedPct are dropped",
      [{ ...good, windows: [{ label: "a", usedPct: "50" }, { label: "b", usedPct: null }, { label: "c" }, 4, { label: "d", usedPct: 9 }] }],
      [{ ...good, windows: [{ label: "d", usedPct: 9 }] }],
    ],
    [
      "a window without a label shows as --, pace keys only with their types",
      [{ ...good, windows: [{ usedPct: 5, resetsAt: 3, runsOutAt: "2026-03-05T10:00:00.000Z", lastsUntilReset: "true" }] }],
      [{ ...good, windows: [{ label: "--", usedPct: 5, runsOutAt: "2026-03-05T10:00:00.000Z" }] }],
    ],
    ["plan and error only as text", [{ ...good, plan: 5, error: "No API key configured" }], [{ ...good, error: "No API key configured" }]],
  ])("%s", (_name, raw, want) => {
    expect(providersFrom(raw)).toEqual(want);
  });

  it("one bad row never blanks the views built on the store", () => {
    const providers = providersFrom([{ id: "codex", name: "Codex", available: true, windows: [{ label: "w", usedPct: NaN }, { label: "v", usedPct: 80 }] }, 5]);
    const s = stateWith(providers);
    expect(providerQuotaViews(s, 0).map((v) => [v.name, v.worst?.usedPct])).toEqual([["Codex", 80]]);
    expect(overallSeverity(s, 0)).toBe("critical");
  });
});

describe("pure quota functions", () => {
  it.each([
    [0, 120_000, 0, 30_000],
    [1, 120_000, 0.999, 34_995],
    [2, 120_000, 0.5, 62_500],
    [3, 120_000, 0.5, 120_000],
    [50, 120_000, 0, 120_000],
    [2, 0, 0.5, 0],
    [2, 60_000, 0, 60_000],
    [2, 60_000, 1, 60_000],
    [5, 900_000, 0, 480_000],
    [6, 900_000, 0, 900_000],
    [1, 2_000, 1, 2_000],
    [1, 120_000, 7, 35_000],
  ])("back-off after %d failures, cadence %d, random %d: %d ms", (f, c, r, ms) => {
    expect(quotaBackoffMs(f, c, r)).toBe(ms);
  });

  it.each([
    [49.9, "normal"], [50, "warning"], [74.9, "warning"], [75, "critical"], [89.99, "critical"], [90, "danger"], [130, "danger"],
  ])("severity of %d%% is %s", (p, s) => {
    expect(severityOf(p)).toBe(s);
  });

  it.each([[-3, 0], [49.5, 50], [49.4, 49], [100.4, 100], [250, 100]])("clampPercent(%d) = %d", (n, c) => {
    expect(clampPercent(n)).toBe(c);
  });

  it.each([
    [[win("5-hour", 90), win("Weekly", 20), win("Monthly", 50)], "Weekly"],
    [[win("5-hour", 90), win("Monthly", 50)], "Monthly"],
    [[win("5-hour", 80), win("Opus", 80)], "5-hour"],
    [[win("5-hour", 10), win("Opus", 80)], "Opus"],
    [[], null],
  ])("headline of %j is %s", (windows, label) => {
    expect(headlineWindow(windows)?.label ?? null).toBe(label);
  });

  it.each([
    [59, "now"], [-500, "now"], [61, "1m"], [3_600, "1h 0m"], [3_660 + 59, "1h 1m"], [90_000, "1d 1h"],
  ])("reset %d s ahead reads %s", (s, text) => {
    const now = Date.parse("2030-01-01T00:00:00Z");
    expect(formatResetIn(new Date(now + s * 1000).toISOString(), now)).toBe(text);
  });

  it.each([[null], [""], ["not a date"]])("reset time %j reads empty", (at) => {
    expect(formatResetIn(at, 0)).toBe("");
  });

  it.each([
    ["five-hour window", "5-hour window"],
    ["Claude and GPT models (weekly)", "Claude + GPT (weekly)"],
    ["Gemini Models Gemini Models", "Gemini Gemini Models"],
    ["Weekly", "Weekly"],
  ])("shortens %s to %s", (label, short) => {
    expect(shortenWindowLabel(label)).toBe(short);
  });

  it.each([
    [["Refresh failed: x", "Not signed in"], " not SIGNED in ", ["Refresh failed: x"]],
    [["a", "b"], "", ["a", "b"]],
    [["a", "b"], null, ["a", "b"]],
  ])("withoutLine(%j, %j)", (lines, text, kept) => {
    expect(withoutLine(lines, text)).toEqual(kept);
  });

  it.each([
    ["available, fresh", provider("a", []), {}, 600_000, "connected"],
    ["available, old", provider("a", []), {}, 600_001, "stale"],
    ["available, retrying", provider("a", []), { retrying: true }, 0, "transientFailure"],
    ["unavailable with an error", provider("a", [], { available: false, error: "No key" }), {}, 0, "terminalFailure"],
    ["unavailable with an empty error", provider("a", [], { available: false, error: "" }), {}, 0, "disconnected"],
    ["unavailable without error", provider("a", [], { available: false }), {}, 0, "disconnected"],
  ])("%s is %s", (_, p, extra, now, connection) => {
    expect(connectionOf(p, stateWith([p], extra), now)).toBe(connection);
  });

  it("builds per-provider views with the footer only when retrying with an error", () => {
    const p = provider("claude", [40, 80], { plan: "Max" });
    expect(providerQuotaView(stateWith([p], { retrying: true, error: "timeout" }), "claude", 0)).toEqual({
      id: "claude", name: "CLAUDE", connection: "transientFailure", planLabel: "Max", windows: p.windows,
      headline: p.windows[1], worst: p.windows[1], reason: null, keyringLocked: false, footerLines: ["Refresh failed: timeout"],
    });
    expect(providerQuotaView(stateWith([p], { retrying: true, error: null }), "claude", 0)!.footerLines).toEqual([]);
    expect(providerQuotaView(stateWith([p]), "other", 0)).toBeNull();
    expect(providerQuotaViews(stateWith([p, provider("x", [])]), 0).map((v) => v.id)).toEqual(["claude", "x"]);
  });

  it("warns about counted providers at or above the threshold, highest first, ties in reply order", () => {
    const s = stateWith([
      provider("a", [70]), provider("b", [95]), provider("c", [69.9]), provider("d", [70]),
      provider("e", [99], { available: false, error: "gone" }), provider("f", []),
    ]);
    expect(quotaWarnings(s, 70, 0)).toEqual([
      { name: "B", percent: 95 }, { name: "A", percent: 70 }, { name: "D", percent: 70 },
    ]);
    expect(quotaWarnings(s, undefined, 0)).toHaveLength(3);
    expect(overallSeverity(s, 0)).toBe("danger");
    expect(overallSeverity(stateWith([provider("e", [99], { available: false })]), 0)).toBe("normal");
  });
});

describe("quota store", () => {
  let random = 0;
  beforeEach(() => {
    vi.useFakeTimers({ now: 1_000_000 });
    random = 0;
  });
  afterEach(() => vi.useRealTimers());

  function setUp(cadenceSeconds = 120) {
    const mock = new MockNative();
    let settingsListener: ((s: AppSettings) => void) | null = null;
    const settings = {
      record: { ...defaultSettings, quotaCadenceSeconds: cadenceSeconds },
      subscribeSettings(l: (s: AppSettings) => void) {
        settingsListener = l;
        l(this.record);
        return () => {
          settingsListener = null;
        };
      },
      change(seconds: number) {
        this.record = { ...this.record, quotaCadenceSeconds: seconds };
        settingsListener?.(this.record);
      },
      get listening() {
        return settingsListener !== null;
      },
    };
    const store = createQuotaStore({
      native: mock.connect("dock").native,
      settings,
      scheduler: { ...realScheduler, random: () => random },
    });
    const polls = () => mock.callsOf("dock_quota").length;
    const pass = async (ms: number) => {
      await vi.advanceTimersByTimeAsync(ms);
      await settle();
    };
    return { mock, store, settings, polls, pass };
  }

  it("polls at once for the first listener, then every cadence", async () => {
    const { store, polls, pass } = setUp();
    const seen: QuotaState[] = [];
    store.subscribeQuota((s) => seen.push(s));
    expect(seen[0]).toEqual(emptyQuotaState);
    expect(store.getState().loading).toBe(true);
    await pass(0);
    expect(store.getState()).toMatchObject({ loading: false, fetchedAt: 1_000_000, error: null, claudeProfiles: [] });
    expect(store.getState().providers.map((p) => p.id)).toEqual(["claude", "codex"]);
    await pass(119_999);
    expect(polls()).toBe(1);
    await pass(1);
    expect(polls()).toBe(2);
  });

  it("a ready reply with bad rows keeps the good ones", async () => {
    const { mock, store, pass } = setUp();
    mock.handle("dock_quota", () => ({
      state: "ready",
      providers: [5, { id: "x", name: 3, available: true, windows: "no" }, { id: "y", name: "Y", available: true, windows: [{ label: "w", usedPct: 12 }] }],
      claudeProfiles: null,
    }));
    store.subscribeQuota(() => {});
    await pass(0);
    expect(store.getState().providers).toEqual([
      { id: "x", name: "--", available: true, windows: [] },
      { id: "y", name: "Y", available: true, windows: [{ label: "w", usedPct: 12 }] },
    ]);
    expect(store.getState().error).toBeNull();
  });

  it.each([
    ["cliOutdated", { state: "cliOutdated" }, { cliOutdated: true, error: null }],
    ["unavailable", { state: "unavailable", message: "No TallyFox CLI found" }, { cliOutdated: false, error: "No TallyFox CLI found" }],
    ["another state", { state: "weird", message: "ignored" }, { cliOutdated: false, error: null }],
    ["no object", null, { cliOutdated: false, error: null }],
  ])("a %s reply after a success keeps the numbers and retries after the back-off", async (_, reply, fields) => {
    const { mock, store, polls, pass } = setUp();
    store.subscribeQuota(() => {});
    await pass(0);
    const before = store.getState();
    mock.handle("dock_quota", () => reply);
    await pass(120_000);
    expect(store.getState()).toEqual({ ...before, loading: false, retrying: true, ...fields });
    expect(providerQuotaViews(store.getState()).find((v) => v.id === "claude")!.connection).toBe("transientFailure");
    await pass(29_999);
    expect(polls()).toBe(2);
    await pass(1);
    expect(polls()).toBe(3);
  });

  it("a failed call keeps cliOutdated and records the error text", async () => {
    const { mock, store, pass } = setUp();
    mock.handle("dock_quota", () => ({ state: "cliOutdated" }));
    store.subscribeQuota(() => {});
    await pass(0);
    expect(store.getState()).toMatchObject({ cliOutdated: true, retrying: false, error: null });
    mock.fail("dock_quota");
    await pass(30_000);
    expect(store.getState()).toMatchObject({ cliOutdated: true, retrying: false, error: "command dock_quota is not built yet" });
  });

  it("backs off 30-35 s, then 60-65 s, then the cadence, and a success resets it", async () => {
    const { mock, store, polls, pass } = setUp();
    random = 1;
    mock.fail("dock_quota");
    store.subscribeQuota(() => {});
    await pass(0);
    const times: number[] = [];
    let last = polls();
    for (let t = 0; t < 400_000 && times.length < 4; t += 1_000) {
      await pass(1_000);
      if (polls() > last) {
        times.push(t + 1_000);
        last = polls();
      }
    }
    expect(times).toEqual([35_000, 35_000 + 65_000, 35_000 + 65_000 + 120_000, 35_000 + 65_000 + 240_000]);
    mock.handle("dock_quota", () => ({ state: "ready", providers: [] }));
    await pass(120_000);
    mock.fail("dock_quota");
    await pass(120_000);
    const failedAt = polls();
    await pass(35_000);
    expect(polls()).toBe(failedAt + 1);
  });

  it("shares one poll among concurrent callers", async () => {
    const { mock, store, polls, pass } = setUp();
    mock.hold("dock_quota");
    store.subscribeQuota(() => {});
    const a = store.refreshQuota();
    const b = store.refreshQuotaIfDue(true);
    expect(a).toBe(store.fetchQuota());
    mock.release("dock_quota");
    await Promise.all([a, b]);
    await pass(0);
    expect(polls()).toBe(1);
  });

  it("reads again after a key change, never keeping a read that began before it", async () => {
    const { mock, store, polls, pass } = setUp();
    const withZai = (available: boolean) => ({ state: "ready", providers: [{ id: "zai", name: "Z.ai", available, windows: [] }] });
    const zai = () => store.getState().providers[0]?.available;
    mock.handle("dock_quota", () => withZai(true)).hold("dock_quota");
    store.subscribeQuota(() => {});
    await pass(0); // the first read is under way, before the key is saved
    mock.emit("tallyfox://provider-keys-changed", ["zai"]);
    const pane = store.reloadQuota(); // the settings pane asks too, for the same save
    await pass(0);
    mock.release("dock_quota", { value: withZai(false) });
    await pass(0);
    expect(zai()).toBe(false);
    expect(mock.pending("dock_quota")).toBe(1);
    mock.release("dock_quota");
    await pane;
    expect(zai()).toBe(true);
    expect(polls()).toBe(2);

    // With nothing under way the event's read is the pane's too: one read per save.
    mock.emit("tallyfox://provider-keys-changed", []);
    await pass(0);
    const again = store.reloadQuota();
    mock.handle("dock_quota", () => withZai(false));
    await pass(0);
    expect(mock.pending("dock_quota")).toBe(1);
    mock.release("dock_quota");
    await again;
    expect(polls()).toBe(3);
    expect(zai()).toBe(false);
  });

  it("reads again when the keyring answers after a read stopped waiting for it", async () => {
    const { mock, store, polls, pass } = setUp();
    const withZai = (available: boolean) => ({ state: "ready", providers: [{ id: "zai", name: "Z.ai", available, windows: [] }] });
    mock.handle("dock_quota", () => withZai(true)).hold("dock_quota");
    store.subscribeQuota(() => {});
    await pass(0); // the read that met the keyring starting is still under way
    mock.emit("tallyfox://keyring-answered", null);
    mock.release("dock_quota", { value: withZai(false) });
    await pass(0);
    expect(mock.pending("dock_quota")).toBe(1);
    mock.release("dock_quota");
    await pass(0);
    expect(store.getState().providers[0]?.available).toBe(true);
    expect(polls()).toBe(2);
  });

  it("says the keyring stayed locked for a key provider without a key, and only for those", () => {
    const locked = "The keyring stayed locked, so the API key kept in it could not be read.";
    const raw = [
      { id: "zai", name: "Z.ai", available: false, error: "No API key configured" },
      { id: "clinepass", name: "ClinePass", available: true, windows: [] },
      { id: "gemini", name: "Gemini", available: false, error: "not signed in" },
    ];
    const cases: [string | undefined, (string | undefined)[]][] = [
      [undefined, ["No API key configured", undefined, "not signed in"]],
      [locked, [locked, undefined, "not signed in"]],
    ];
    for (const [note, errors] of cases) expect(providersFrom(raw, note).map((p) => p.error)).toEqual(errors);
    // The kind goes with it, so the views give the unlock as the next step, not a sign-in.
    expect(providersFrom(raw, locked).map((p) => p.keyringLocked)).toEqual([true, undefined, undefined]);
    expect(providersFrom(raw).map((p) => p.keyringLocked)).toEqual([undefined, undefined, undefined]);
  });

  it("skips timer polls while suspended, re-arming at the cadence, and polls on wake when due", async () => {
    const { mock, store, polls, pass } = setUp();
    store.subscribeQuota(() => {});
    await pass(0);
    mock.emit("tallyfox://system-state", { locked: true, displayOff: false });
    await pass(120_000);
    await pass(120_000);
    expect(polls()).toBe(1);
    await store.refreshQuotaIfDue(false);
    expect(polls()).toBe(1);
    await store.refreshQuotaIfDue(true); // forced polls even while suspended
    expect(polls()).toBe(2);
    await pass(200_000);
    mock.emit("tallyfox://wake", { locked: false, displayOff: false });
    await pass(0);
    expect(polls()).toBe(3);
  });

  it("a wake before the cadence has passed does not poll; clearing the lock resumes the timer", async () => {
    const { mock, store, polls, pass } = setUp();
    store.subscribeQuota(() => {});
    await pass(0);
    mock.emit("tallyfox://system-state", { locked: false, displayOff: true });
    await pass(60_000);
    mock.emit("tallyfox://wake", null);
    await pass(0);
    expect(polls()).toBe(1);
    mock.emit("tallyfox://system-state", { locked: false, displayOff: false });
    await pass(60_000);
    expect(polls()).toBe(2);
  });

  it.each([
    ["to a shorter cadence already past", 300, 100_000, 60, 0],
    ["to a longer cadence", 120, 100_000, 300, 200_000],
  ])("changing the cadence %s polls after the remainder", async (_, from, after, to, wait) => {
    const { settings, store, polls, pass } = setUp(from);
    store.subscribeQuota(() => {});
    await pass(0);
    await pass(after);
    settings.change(to);
    await pass(0);
    expect(polls()).toBe(wait === 0 ? 2 : 1);
    if (wait) {
      await pass(wait - 1);
      expect(polls()).toBe(1);
      await pass(1);
      expect(polls()).toBe(2);
    }
  });

  it("manual cadence: no timer, forced refreshes only when 30 s old", async () => {
    const { settings, store, polls, pass } = setUp();
    store.subscribeQuota(() => {});
    await pass(0);
    settings.change(0);
    await pass(3_600_000);
    expect(polls()).toBe(1);
    await store.refreshQuotaIfDue(false);
    expect(polls()).toBe(1);
    await store.refreshQuotaIfDue(true);
    expect(polls()).toBe(2);
    await pass(29_999);
    await store.refreshQuotaIfDue(true);
    expect(polls()).toBe(2);
    await pass(1);
    await store.refreshQuotaIfDue(true);
    expect(polls()).toBe(3);
  });

  it("manual cadence still polls once for a first listener that never had a success", async () => {
    const { store, polls, pass } = setUp(0);
    store.subscribeQuota(() => {});
    await pass(3_600_000);
    expect(polls()).toBe(1);
  });

  it("stops when the last listener leaves and resumes after the remainder", async () => {
    const { mock, settings, store, polls, pass } = setUp();
    const off = store.subscribeQuota(() => {});
    await pass(0);
    await pass(50_000);
    off();
    expect(settings.listening).toBe(false);
    await settle();
    expect(mock.listening("tallyfox://wake") + mock.listening("tallyfox://system-state")).toBe(0);
    await pass(600_000);
    expect(polls()).toBe(1);
    store.subscribeQuota(() => {});
    await pass(0);
    expect(polls()).toBe(2); // 650 s since the success: due at once
    await pass(119_000);
    expect(polls()).toBe(2);
  });

  it("a poll that ends while nobody listens arms no timer", async () => {
    const { mock, store, polls, pass } = setUp();
    mock.hold("dock_quota");
    const off = store.subscribeQuota(() => {});
    off();
    mock.release("dock_quota");
    await pass(1_000_000);
    expect(polls()).toBe(1);
    expect(store.getState().fetchedAt).not.toBeNull();
  });
});
