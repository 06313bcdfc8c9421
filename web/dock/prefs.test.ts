import { describe, expect, it, vi } from "vitest";
import { MockNative, settle } from "../foundation/testing/mockNative";
import {
  canSwitchOffProvider, createDockPrefsClient, defaultDockPrefs, dockToggleCandidates, normalizeDockPrefs,
} from "./prefs";

describe("normalizeDockPrefs", () => {
  it.each([
    ["not an object", "graphite", {}],
    ["an array", [1], {}],
    ["older glass name", { theme: "acrylic" }, { theme: "glass" }],
    ["glass", { theme: "glass" }, { theme: "glass" }],
    ["unknown theme", { theme: "neon" }, {}],
    ["enabled as text", { enabled: "true" }, {}],
    ["enabled", { enabled: true }, { enabled: true }],
    ["scale above the range", { scale: 2 }, { scale: 1.2 }],
    ["scale below the range", { scale: 0.1 }, { scale: 0.6 }],
    ["scale inside", { scale: 0.85 }, { scale: 0.85 }],
    ["scale NaN", { scale: Number.NaN }, {}],
    ["scale as text", { scale: "big" }, {}],
    ["scale as numeric text", { scale: "1.0" }, {}],
    ["providers with non-strings", { providers: ["codex", 3, null, "claude", {}] }, { providers: ["codex", "claude"] }],
    ["providers not a list", { providers: "codex" }, {}],
    ["preferred not text", { preferred: 5 }, {}],
    ["detail and gauge", { detailTheme: "glass", gaugeShape: "squircle" }, { detailTheme: "glass", gaugeShape: "squircle" }],
    ["unknown detail and gauge", { detailTheme: "x", gaugeShape: "x" }, {}],
    ["profiles", { claudeProfiles: "separate", manualSelection: true, keepExpanded: 1 }, { claudeProfiles: "separate", manualSelection: true }],
  ])("%s", (_name, raw, changes) => {
    expect(normalizeDockPrefs(raw)).toEqual({ ...defaultDockPrefs, ...changes });
  });
});

describe("dock provider switches", () => {
  const connected = (ids: string[]) => (id: string) => ids.includes(id);

  it.each([
    ["listed or connected, in known order", ["claude", "codex", "gemini", "kimi"], ["kimi", "codex"], ["gemini"], ["codex", "gemini", "kimi"]],
    ["nothing listed or connected", ["claude"], [], [], []],
    ["listed but unknown ids are left out", ["claude"], ["ghost"], ["claude"], ["claude"]],
  ])("candidates: %s", (_n, known, list, on, expected) => {
    expect(dockToggleCandidates(known, list, connected(on))).toEqual(expected);
  });

  it.each([
    ["the only connected one of the list", "claude", ["claude", "codex"], ["claude"], false],
    ["another connected one remains", "claude", ["claude", "codex"], ["claude", "codex"], true],
    ["not connected (needs attention)", "codex", ["claude", "codex"], ["claude"], true],
    ["not in the list", "gemini", ["claude"], ["claude", "gemini"], true],
    ["connected one not in the list does not count", "claude", ["claude"], ["claude", "gemini"], false],
  ])("switch off: %s", (_n, id, list, on, expected) => {
    expect(canSwitchOffProvider(id, list, connected(on))).toBe(expected);
  });
});

describe("dock preference client", () => {
  it("loads normalised, and gives the defaults when the native side fails", async () => {
    const mock = new MockNative();
    mock.dockDocument = { enabled: true, scale: 9, theme: "acrylic" };
    const client = createDockPrefsClient(mock.connect("settings").native);
    expect(await client.loadDockPrefs()).toEqual({ ...defaultDockPrefs, enabled: true, scale: 1.2, theme: "glass" });
    mock.fail("dock_prefs");
    expect(await client.loadDockPrefs()).toEqual(defaultDockPrefs);
  });

  it("keeps one write in flight; later patches merge into one waiting write and share its result", async () => {
    const mock = new MockNative().hold("set_dock_prefs");
    const client = createDockPrefsClient(mock.connect("settings").native);
    const first = client.patchDockPrefs({ scale: 0.8 });
    const second = client.patchDockPrefs({ theme: "glass", scale: 0.9 });
    const third = client.patchDockPrefs({ scale: 1 });
    await settle();
    expect(mock.pending("set_dock_prefs")).toBe(1);
    mock.release("set_dock_prefs");
    expect((await first).scale).toBe(0.8);
    await settle();
    expect(mock.callsOf("set_dock_prefs").map((c) => c.args["patch"])).toEqual([
      { scale: 0.8 },
      { theme: "glass", scale: 1 },
    ]);
    mock.release("set_dock_prefs");
    const [b, c] = await Promise.all([second, third]);
    expect(b).toBe(c);
    expect(b).toMatchObject({ theme: "glass", scale: 1 });
    // A patch after everything settled goes straight out again.
    void client.patchDockPrefs({ enabled: true });
    await settle();
    expect(mock.pending("set_dock_prefs")).toBe(1);
  });

  it("marks the dock's writes: a notification for the user's, and unasked only while no patch is the user's", async () => {
    const mock = new MockNative().hold("set_dock_prefs");
    const dock = createDockPrefsClient(mock.connect("dock").native, { notify: true });
    void dock.saveDockPrefs({ providers: ["codex"] }, { unasked: true });
    void dock.saveDockPrefs({ providers: ["claude"] }, { unasked: true });
    void dock.patchDockPrefs({ preferred: "kimi", manualSelection: true });
    await settle();
    mock.release("set_dock_prefs");
    await settle();
    void dock.saveDockPrefs({ providers: ["kimi"] }, { unasked: true });
    mock.release("set_dock_prefs");
    await settle();
    mock.release("set_dock_prefs");
    await settle();
    const settings = createDockPrefsClient(mock.connect("settings").native);
    void settings.patchDockPrefs({ scale: 1 });
    await settle();
    expect(mock.callsOf("set_dock_prefs").map((c) => c.args)).toEqual([
      { patch: { providers: ["codex"] }, unasked: true, notify: true },
      { patch: { providers: ["claude"], preferred: "kimi", manualSelection: true }, notify: true },
      { patch: { providers: ["kimi"] }, unasked: true, notify: true },
      { patch: { scale: 1 } },
    ]);
  });

  it("says a refused write was refused, with the file as it is and the reason", async () => {
    const mock = new MockNative().fail("set_dock_prefs", "windows-dock.json is damaged");
    mock.dockDocument = { keepExpanded: true };
    const client = createDockPrefsClient(mock.connect("dock").native);
    expect(await client.saveDockPrefs({ providers: ["codex"] }, { unasked: true })).toEqual({
      prefs: { ...defaultDockPrefs, keepExpanded: true },
      message: "windows-dock.json is damaged",
      refused: true,
    });
    mock.handle("set_dock_prefs", () => ({ keepExpanded: true, notice: "kept as x" }));
    expect(await client.saveDockPrefs({ keepExpanded: true })).toMatchObject({ message: "kept as x", refused: false });
  });

  it("answers a failed write with the stored preferences", async () => {
    const mock = new MockNative().fail("set_dock_prefs", "the preferences are locked");
    mock.dockDocument = { keepExpanded: true };
    const client = createDockPrefsClient(mock.connect("settings").native);
    expect(await client.patchDockPrefs({ scale: 1 })).toEqual({ ...defaultDockPrefs, keepExpanded: true });
    expect(mock.callsOf("dock_prefs")).toHaveLength(1);
  });

  it("follows change events normalised, and stops even before listening was confirmed", async () => {
    const mock = new MockNative();
    const client = createDockPrefsClient(mock.connect("dock").native);
    const seen = vi.fn();
    const stop = client.onDockPrefsChanged(seen);
    await settle();
    mock.emit("tallyfox://dock-settings-changed", { enabled: true, providers: ["codex", 1] });
    await settle();
    expect(seen).toHaveBeenCalledWith({ ...defaultDockPrefs, enabled: true, providers: ["codex"] });
    stop();
    const early = vi.fn();
    client.onDockPrefsChanged(early)();
    await settle();
    mock.emit("tallyfox://dock-settings-changed", { enabled: false });
    await settle();
    expect(seen).toHaveBeenCalledTimes(1);
    expect(early).not.toHaveBeenCalled();
    expect(mock.listening("tallyfox://dock-settings-changed")).toBe(0);
  });
});
