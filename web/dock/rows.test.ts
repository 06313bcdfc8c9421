import { describe, expect, it } from "vitest";
import { emptyQuotaState, type QuotaState } from "../foundation/quotaStore";
import { defaultDockPrefs, type DockPrefs } from "./prefs";
import {
  autoProviderList, createAutoProviderList, orderedRows, ringPercent, rowModel, type RowModel,
} from "./rows";

const weekly = (usedPct: unknown) => ({ label: "Weekly", usedPct, resetsAt: "2030-01-05T10:00:00Z" });
const claude = { id: "claude", name: "Claude", available: true, plan: "Max", windows: [weekly(71)] };
const codex = { id: "codex", name: "Codex", available: true, windows: [weekly(20)] };
const gemini = { id: "gemini", name: "Gemini", available: false, windows: [] };
const profiles = [
  { id: "claude-default", label: "Default Claude", available: true, windows: [weekly(10)], today: { cost: 1, inputTokens: 2, outputTokens: 3, calls: 4 } },
  { id: "claude-work", label: "Work", available: true, windows: [weekly(55)] },
];

const prefs = (over: Partial<DockPrefs> = {}): DockPrefs => ({ ...defaultDockPrefs, ...over });
const quota = (providers: unknown[], claudeProfiles: unknown[] = []): QuotaState => ({
  ...emptyQuotaState,
  providers: providers as QuotaState["providers"],
  claudeProfiles,
  fetchedAt: 1,
});
const ids = (model: RowModel, expanded = true) => orderedRows(model, expanded, "start").map((r) => r.id);

describe("rowModel", () => {
  it.each([
    {
      name: "two separate Claude profiles replace the Claude ring in place, captioned",
      prefs: prefs({ claudeProfiles: "separate" }),
      quota: quota([codex, claude], profiles),
      primary: "codex", shown: ["codex", "claude-default", "claude-work"], captioned: true,
    },
    {
      name: "combined profiles keep the one Claude ring",
      prefs: prefs({ claudeProfiles: "combined" }),
      quota: quota([claude, codex], profiles),
      primary: "claude", shown: ["claude", "codex"], captioned: false,
    },
    {
      name: "a single profile is not worth separate rings",
      prefs: prefs({ claudeProfiles: "separate" }),
      quota: quota([claude, codex], profiles.slice(0, 1)),
      primary: "claude", shown: ["claude", "codex"], captioned: false,
    },
    {
      name: "a preferred Claude leads with its first profile when separate",
      prefs: prefs({ claudeProfiles: "separate", preferred: "claude" }),
      quota: quota([codex, claude], profiles),
      primary: "claude-default", shown: ["claude-default", "codex", "claude-work"], captioned: true,
    },
    {
      name: "an unlisted preferred falls back to the first listed",
      prefs: prefs({ preferred: "gemini", providers: ["codex", "claude"] }),
      quota: quota([claude, codex, gemini]),
      primary: "claude", shown: ["claude", "codex"], captioned: false,
    },
    {
      name: "nothing listed shows the preferred alone, as a placeholder when unknown",
      prefs: prefs({ preferred: "kimi" }),
      quota: quota([gemini]),
      primary: "kimi", shown: ["kimi"], captioned: false,
    },
    {
      name: "nothing listed nor preferred shows the first provider",
      prefs: prefs(),
      quota: quota([gemini, { ...codex, available: false }]),
      primary: "gemini", shown: ["gemini"], captioned: false,
    },
    {
      name: "an empty quota shows a Claude placeholder",
      prefs: prefs(),
      quota: quota([]),
      primary: "claude", shown: ["claude"], captioned: false,
    },
  ])("$name", ({ prefs, quota, primary, shown, captioned }) => {
    const model = rowModel(prefs, quota);
    expect(model.primaryId).toBe(primary);
    expect(ids(model)).toEqual(shown);
    expect(ids(model, false)).toEqual([primary]);
    expect(model.captioned).toBe(captioned);
  });

  it("captions profile rows and names placeholders", () => {
    const model = rowModel(prefs({ claudeProfiles: "separate" }), quota([claude], profiles));
    expect(model.all.map((r) => [r.id, r.baseId, r.name, r.caption])).toEqual([
      ["claude-default", "claude", "Default Claude", "Default"],
      ["claude-work", "claude", "Work", "Work"],
    ]);
    expect(model.all[0]?.today).toEqual({ cost: 1, inputTokens: 2, outputTokens: 3, calls: 4 });
    const placeholder = rowModel(prefs({ preferred: "kimi" }), quota([])).primary;
    expect(placeholder).toEqual({ id: "kimi", name: "Kimi", available: false, windows: [] });
  });

  it("puts the primary at the fixed end when the rail grows toward its start", () => {
    const model = rowModel(prefs(), quota([claude, codex, { ...gemini, available: true }]));
    expect(orderedRows(model, true, "end").map((r) => r.id)).toEqual(["gemini", "codex", "claude"]);
  });

  it("is loading until the first fetch or error", () => {
    expect(rowModel(prefs(), emptyQuotaState).loading).toBe(true);
    expect(rowModel(prefs(), { ...emptyQuotaState, error: "boom" }).loading).toBe(false);
    expect(rowModel(prefs(), quota([])).loading).toBe(false);
  });

  it("skips or repairs malformed quota rows instead of failing", () => {
    const broken = [
      42, null, "claude", [], { name: "no id" },
      { id: "codex", available: true, windows: "bad" },
      { id: "zai", available: true, windows: [weekly("70")] },
      { id: "claude", available: true, windows: [null, 7, weekly(80)] },
      { id: "kimi", available: true, windows: [weekly(Number.NaN)] },
    ];
    const model = rowModel(prefs(), quota(broken, [5, { label: "no id" }]));
    expect(model.all.map((r) => [r.id, r.name, ringPercent(r)])).toEqual([
      ["codex", "Codex", null],
      ["zai", "zai", null],
      ["claude", "Claude", 80],
      ["kimi", "Kimi", null],
    ]);
    const garbage = { ...emptyQuotaState, providers: "nope", claudeProfiles: null, fetchedAt: 1 } as unknown as QuotaState;
    expect(ids(rowModel(prefs({ claudeProfiles: "separate" }), garbage))).toEqual(["claude"]);
  });

  it("shows no percent for an unavailable row or one without windows", () => {
    expect(ringPercent({ id: "a", name: "A", available: false, windows: [{ label: "Weekly", usedPct: 50 }] })).toBeNull();
    expect(ringPercent({ id: "a", name: "A", available: true, windows: [] })).toBeNull();
    expect(ringPercent({ id: "a", name: "A", available: true, windows: [{ label: "Weekly", usedPct: 120.4 }] })).toBe(100);
  });
});

describe("autoProviderList", () => {
  it.each([
    { name: "a manual selection is left alone", prefs: prefs({ manualSelection: true }), available: ["codex"], all: ["codex"], patch: null },
    { name: "nothing connected and nothing stored", prefs: prefs(), available: [], all: ["codex"], patch: null },
    { name: "the connected providers fill an empty list", prefs: prefs(), available: ["claude", "codex"], all: ["claude", "codex"], patch: { providers: ["claude", "codex"], preferred: "claude" } },
    {
      name: "a known preferred id goes first",
      prefs: prefs({ preferred: "gemini", providers: ["codex"] }), available: ["claude"], all: ["claude", "codex", "gemini"],
      patch: { providers: ["gemini", "codex", "claude"] },
    },
    {
      name: "an unknown preferred id is replaced by the first",
      prefs: prefs({ preferred: "gone", providers: ["codex"] }), available: ["claude"], all: ["claude", "codex"],
      patch: { providers: ["codex", "claude"], preferred: "codex" },
    },
    {
      name: "at most five",
      prefs: prefs({ providers: ["a", "b", "c"] }), available: ["c", "d", "e", "f", "g"], all: [],
      patch: { providers: ["a", "b", "c", "d", "e"], preferred: "a" },
    },
    { name: "no patch when equal", prefs: prefs({ preferred: "a", providers: ["a", "b"] }), available: ["b", "a"], all: ["a", "b"], patch: null },
  ])("$name", ({ prefs, available, all, patch }) => {
    expect(autoProviderList(prefs, available, all)).toEqual(patch);
  });

  it("does not resend a patch until the preferences or the providers change", () => {
    const next = createAutoProviderList();
    const stored = prefs();
    const q = quota([claude, codex]);
    expect(next(stored, q)).toEqual({ providers: ["claude", "codex"], preferred: "claude" });
    // the write failed: the reload gives the same preferences, and a later poll the same providers
    expect(next(stored, q)).toBeNull();
    expect(next({ ...stored }, { ...q, fetchedAt: 2 })).toBeNull();
    expect(next(stored, quota([claude, codex, { ...gemini, available: true }]))).toEqual({
      providers: ["claude", "codex", "gemini"],
      preferred: "claude",
    });
    expect(next(prefs({ preferred: "codex" }), quota([claude, codex, { ...gemini, available: true }]))).toEqual({
      providers: ["codex", "claude", "gemini"],
    });
  });
});
