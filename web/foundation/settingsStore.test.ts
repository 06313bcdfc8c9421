import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  appDataPath, createSettingsStore, defaultSettings, fillFromLegacyStorage, followAppearance, homePath,
  loadTerminalChoices, mirrorAppearance, nextTheme, normalizeSettings, pickNumber, pickString, themeToggleLabel, themeToggleText,
  type AppSettings,
} from "./settingsStore";
import { MockNative, settle } from "./testing/mockNative";

beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
  document.documentElement.removeAttribute("style");
});

describe("normalisation", () => {
  it.each([
    ["an empty document", {}, {}],
    ["not an object", "nonsense", {}],
    ["usageRefreshSeconds outside the list", { usageRefreshSeconds: 120 }, {}],
    ["quotaCadenceSeconds -1", { quotaCadenceSeconds: -1 }, {}],
    ["quotaWarningPercent 75", { quotaWarningPercent: 75 }, {}],
    ["a capitalised metric", { metric: "Cost" }, {}],
    ["trayBadge as text", { trayBadge: "true" }, {}],
    ["a number as text", { quotaCadenceSeconds: "60" }, {}],
    ["theme null", { theme: null }, {}],
    ["an accent the palette lacks", { accent: "teal" }, { accent: "teal" }],
    ["allowed values", { metric: "iconOnly", menubarPeriod: "all", menubarScope: "combined", theme: "dark", trayBadge: true,
      usageRefreshSeconds: 0, quotaCadenceSeconds: 900, terminal: "konsole", quotaCrossingAlerts: false, quotaWarningPercent: 90 },
      { metric: "iconOnly", menubarPeriod: "all", menubarScope: "combined", theme: "dark", trayBadge: true,
        usageRefreshSeconds: 0, quotaCadenceSeconds: 900, terminal: "konsole", quotaCrossingAlerts: false, quotaWarningPercent: 90 }],
    ["each terminal id the native list offers", { terminal: "xfce4Terminal" }, { terminal: "xfce4Terminal" }],
    ["an empty terminal id", { terminal: "" }, {}],
    ["a terminal id that is not text", { terminal: 3 }, {}],
  ])("%s", (_, doc, changes) => {
    expect(normalizeSettings(doc)).toEqual({ ...defaultSettings, ...changes });
  });

  it("keeps exactly the eleven keys in their order", () => {
    const record = normalizeSettings({ desktopCliPath: "/x", telemetryEnabled: true, pendingUpdate: {}, other: 1 });
    expect(Object.keys(record)).toEqual([
      "metric", "menubarPeriod", "menubarScope", "accent", "theme", "trayBadge", "usageRefreshSeconds",
      "quotaCadenceSeconds", "terminal", "quotaCrossingAlerts", "quotaWarningPercent",
    ]);
  });

  it.each([
    [pickString, "b", ["a", "b"], "a", "b"],
    [pickString, "c", ["a", "b"], "a", "a"],
    [pickNumber, 60, [0, 60], 0, 60],
    [pickNumber, "60", [0, 60], 0, 0],
  ] as const)("%o(%j) gives %j", (pick, value, allowed, fallback, result) => {
    expect((pick as (v: unknown, a: readonly unknown[], f: unknown) => unknown)(value, allowed, fallback)).toBe(result);
  });
});

describe("legacy fill", () => {
  it.each([
    ["nothing stored", {}, {}, {}],
    ["all three stored", { accent: "blue", theme: "dark", trayBadge: "on" }, {}, { accent: "blue", theme: "dark", trayBadge: true }],
    ["badge off", { trayBadge: "off" }, {}, { trayBadge: false }],
    ["badge neither on nor off", { trayBadge: "yes" }, {}, {}],
    ["theme system stored", { theme: "system" }, {}, {}],
    ["empty accent stored", { accent: "" }, {}, {}],
    ["keys present in the document win", { accent: "blue", theme: "dark" }, { accent: "green", theme: "light" }, { accent: "green", theme: "light" }],
    ["a key present with null is not filled", { theme: "dark" }, { theme: null }, {}],
  ])("%s", (_, stored, doc, expected) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(`tallyfox.${k}`, v);
    const record = normalizeSettings(fillFromLegacyStorage(doc));
    expect(record).toEqual({ ...defaultSettings, ...expected });
    expect(localStorage.getItem("tallyfox.trayBadge")).toBe((stored as Record<string, string>)["trayBadge"] ?? null);
  });
});

describe("the store", () => {
  function setUp(document: Record<string, unknown> = {}) {
    const mock = new MockNative();
    mock.settingsDocument = document;
    const page = mock.connect("settings");
    const store = createSettingsStore(page.native);
    const seen: AppSettings[] = [];
    return { mock, page, store, seen, listen: () => store.subscribeSettings((s) => seen.push(s)) };
  }

  it("hands the defaults at once, then the loaded record, and follows settings events", async () => {
    const { mock, store, seen, listen } = setUp({ theme: "dark", quotaCadenceSeconds: 300 });
    listen();
    expect(seen).toEqual([defaultSettings]);
    expect(store.isLoaded()).toBe(false);
    await settle();
    expect(store.isLoaded()).toBe(true);
    expect(seen.at(-1)).toEqual({ ...defaultSettings, theme: "dark", quotaCadenceSeconds: 300 });

    mock.emit("tallyfox://settings-changed", { theme: "light", accent: "pink" });
    expect(store.getState()).toEqual({ ...defaultSettings, theme: "light", accent: "pink" });
    mock.emit("tallyfox://settings-changed", null);
    expect(store.getState()).toEqual(defaultSettings);
  });

  it("loads once per page however many subscribe before it finished", async () => {
    const { mock, store, listen } = setUp();
    listen();
    listen();
    const a = store.loadSettings();
    expect(a).toBe(store.loadSettings());
    await settle();
    listen();
    await store.loadSettings();
    expect(mock.callsOf("settings_load")).toHaveLength(1);
  });

  it("publishes the defaults when the load fails, counts as loaded and does not retry", async () => {
    const { mock, store, seen, listen } = setUp();
    mock.fail("settings_load");
    localStorage.setItem("tallyfox.accent", "blue");
    listen();
    await settle();
    expect(store.isLoaded()).toBe(true);
    expect(seen).toEqual([defaultSettings, defaultSettings]);
    listen();
    await settle();
    expect(mock.callsOf("settings_load")).toHaveLength(1);
  });

  it("patches optimistically, then takes the normalised reply", async () => {
    const { mock, store, seen, listen } = setUp();
    listen();
    await settle();
    mock.hold("settings_patch");
    const done = store.patchSettings({ theme: "sepia" });
    expect(store.getState().theme).toBe("sepia");
    mock.release("settings_patch");
    await done;
    expect(store.getState().theme).toBe("system");
    expect(mock.callsOf("settings_patch")[0]!.args).toEqual({ patch: { theme: "sepia" } });
    expect(seen.map((s) => s.theme)).toContain("sepia");
  });

  it("goes back to the stored value after a failed patch and hands over the native error", async () => {
    const { mock, store, seen, listen } = setUp({ accent: "blue", trayBadge: false });
    listen();
    await settle();
    mock.fail("settings_patch", "cannot write /h/.config/tallyfox/windows-settings.json: No space left on device");
    await expect(store.patchSettings({ trayBadge: true, accent: "pink" })).resolves.toBe(
      "cannot write /h/.config/tallyfox/windows-settings.json: No space left on device",
    );
    expect(store.getState()).toMatchObject({ trayBadge: false, accent: "blue" });
    // Listeners saw the optimistic record, then the stored one again.
    expect(seen.slice(-2).map((s) => [s.trayBadge, s.accent])).toEqual([[true, "pink"], [false, "blue"]]);
  });

  it("leaves a key to a later change when an earlier patch of it fails", async () => {
    const { mock, store, listen } = setUp();
    listen();
    await settle();
    mock.hold("settings_patch");
    const first = store.patchSettings({ accent: "pink" });
    const second = store.patchSettings({ accent: "green" });
    await settle();
    mock.release("settings_patch", { error: "disk full" });
    await expect(first).resolves.toBe("disk full");
    expect(store.getState().accent).toBe("green");
    // An event since the failed patch is what the file holds now.
    mock.emit("tallyfox://settings-changed", { accent: "teal" });
    mock.release("settings_patch", { error: "disk full" });
    await expect(second).resolves.toBe("disk full");
    expect(store.getState().accent).toBe("teal");
    // With nothing newer, a failure goes back to the last stored value, the event's.
    const third = store.patchSettings({ accent: "green" });
    await settle();
    mock.release("settings_patch", { error: "disk full" });
    await third;
    expect(store.getState().accent).toBe("teal");
  });

  it("resolves a saved patch with no error", async () => {
    const { store, listen } = setUp();
    listen();
    await settle();
    await expect(store.patchSettings({ metric: "tokens" })).resolves.toBeNull();
    expect(store.getState().metric).toBe("tokens");
  });

  it("listens while someone does; a later listener does not reload", async () => {
    const { mock, store, listen } = setUp();
    const off1 = listen();
    const off2 = listen();
    await settle();
    expect(mock.listening("tallyfox://settings-changed")).toBe(1);
    off1();
    expect(mock.listening("tallyfox://settings-changed")).toBe(1);
    off2();
    expect(mock.listening("tallyfox://settings-changed")).toBe(0);
    mock.emit("tallyfox://settings-changed", { theme: "dark" });
    expect(store.getState().theme).toBe("system");
    listen();
    await settle();
    expect(mock.callsOf("settings_load")).toHaveLength(1);
    expect(mock.listening("tallyfox://settings-changed")).toBe(1);
  });

  it("ends a subscription that is set up only after the last listener left", async () => {
    const { mock, listen } = setUp();
    mock.hold("plugin:event|listen");
    const off = listen();
    off();
    mock.release("plugin:event|listen");
    await settle();
    expect(mock.listening("tallyfox://settings-changed")).toBe(0);
    mock.emit("tallyfox://settings-changed", { theme: "dark" });
  });

  it("drops removed listeners wherever they were registered", async () => {
    const { store } = setUp();
    const listener = vi.fn();
    store.subscribeSettings(listener);
    const off = store.subscribeSettings(listener);
    off();
    await settle();
    expect(listener).toHaveBeenCalledTimes(2); // both immediate calls, none after the removal
  });
});

describe("appearance follows only loaded settings", () => {
  it("does not paint or mirror the placeholder defaults, so the stored accent survives", async () => {
    localStorage.setItem("tallyfox.accent", "blue");
    localStorage.setItem("tallyfox.theme", "dark");
    const mock = new MockNative();
    mock.hold("settings_load");
    const store = createSettingsStore(mock.connect("popover").native);
    const apply = vi.fn();
    followAppearance(store, apply);
    await settle();
    expect(apply).not.toHaveBeenCalled();
    expect(localStorage.getItem("tallyfox.accent")).toBe("blue");

    mock.release("settings_load");
    await settle();
    // The legacy fill read what the boot painted, not overwritten defaults.
    expect(apply).toHaveBeenCalledTimes(1);
    expect(apply.mock.calls[0]![0]).toMatchObject({ accent: "blue", theme: "dark" });
  });

  it("keeps what the boot painted when the load fails, and follows the next settings event", async () => {
    localStorage.setItem("tallyfox.accent", "green");
    const mock = new MockNative().fail("settings_load");
    const store = createSettingsStore(mock.connect("popover").native);
    const apply = vi.fn();
    followAppearance(store, apply);
    await settle();
    expect(store.isLoaded()).toBe(true);
    expect(apply).not.toHaveBeenCalled();
    expect(localStorage.getItem("tallyfox.accent")).toBe("green");
    mock.emit("tallyfox://settings-changed", { accent: "red" });
    expect(apply).toHaveBeenCalledWith(expect.objectContaining({ accent: "red" }));
  });

  it("paints, sets the theme attribute and mirrors after the load and on every change", async () => {
    const mock = new MockNative();
    mock.settingsDocument = { accent: "green", theme: "light" };
    const store = createSettingsStore(mock.connect("popover").native);
    followAppearance(store);
    await settle();
    expect(document.documentElement.style.getPropertyValue("--brand-accent")).toBe("#30D158");
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect([localStorage.getItem("tallyfox.accent"), localStorage.getItem("tallyfox.theme")]).toEqual(["green", "light"]);

    mock.emit("tallyfox://settings-changed", { accent: "nope", theme: "system" });
    expect(document.documentElement.style.getPropertyValue("--brand-accent")).toBe("#C9521D");
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
    expect([localStorage.getItem("tallyfox.accent"), localStorage.getItem("tallyfox.theme")]).toEqual(["nope", null]);
  });

  it("a theme change in one window repaints another", async () => {
    const mock = new MockNative();
    const popover = createSettingsStore(mock.connect("popover").native);
    const settings = createSettingsStore(mock.connect("settings").native);
    const painted: string[] = [];
    followAppearance(popover, (s) => painted.push(s.theme));
    settings.subscribeSettings(() => {});
    await settle();
    await settings.patchSettings({ theme: "dark" });
    expect(painted).toEqual(["system", "dark"]);
  });
});

describe("terminal choices", () => {
  it("are the native reply's, malformed entries left out, and none when the call fails", async () => {
    const mock = new MockNative({
      terminals: () => [
        { id: "system", installed: true },
        { id: "konsole", installed: false },
        { id: "", installed: true },
        { installed: true },
        "xterm",
      ],
    });
    const native = mock.connect("settings").native;
    expect(await loadTerminalChoices(native)).toEqual([
      { id: "system", installed: true },
      { id: "konsole", installed: false },
    ]);
    mock.fail("terminals");
    expect(await loadTerminalChoices(native)).toEqual([]);
  });
});

describe("around the settings", () => {
  it.each([
    ["light", "dark", "Switch to Dark Theme"],
    ["dark", "system", "Switch to System Theme"],
    ["system", "light", "Switch to Light Theme"],
    ["sepia", "light", "Switch to Light Theme"],
  ])("%s turns to %s", (theme, next, label) => {
    expect(nextTheme(theme)).toBe(next);
    expect(themeToggleLabel(theme)).toBe(label);
    expect(themeToggleText(theme, (t) => `<${t}>`)).toBe(`<${label}>`);
  });

  it("mirrors accent and theme, system removing the stored theme", () => {
    mirrorAppearance({ accent: "red", theme: "dark" });
    expect(localStorage.getItem("tallyfox.theme")).toBe("dark");
    mirrorAppearance({ accent: "red", theme: "system" });
    expect([localStorage.getItem("tallyfox.accent"), localStorage.getItem("tallyfox.theme")]).toEqual(["red", null]);
  });

  it("builds display paths for a desktop that is not Windows", () => {
    expect(appDataPath("Cursor")).toBe("~/.config/Cursor");
    expect(homePath(".claude", "projects")).toBe("~/.claude/projects");
  });

  it("reads the paths the Windows way on Windows", async () => {
    vi.resetModules();
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
    const windows = await import("./settingsStore");
    expect(windows.homePath(".claude", "projects")).toBe("%USERPROFILE%\\.claude\\projects");
    expect(windows.appDataPath("Cursor")).toBe("%APPDATA%\\Cursor");
    vi.restoreAllMocks();
  });

  it("asks for the refresh plan and hands it on unchanged", async () => {
    const { fetchRefreshPlan } = await import("./settingsStore");
    const mock = new MockNative();
    const native = mock.connect("popover").native;
    await expect(fetchRefreshPlan(0, true, native)).resolves.toMatchObject({ intervalMs: null, skip: false });
    expect(mock.callsOf("usage_refresh_plan")[0]!.args).toEqual({ mode: 0, popoverOpen: true });
    mock.fail("usage_refresh_plan", "boom");
    await expect(fetchRefreshPlan(-1, false, native)).rejects.toBe("boom");
  });
});
