import { act, fireEvent, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { flush, renderSettings } from "./testing";
import zhHans from "../../src/i18n/catalogs/zh-Hans.json";

beforeEach(() => {
  localStorage.clear();
  Element.prototype.scrollIntoView = vi.fn();
});

const group = (title: string) => screen.getByRole("heading", { name: title }).closest("section") as HTMLElement;
const args = (mock: { callsOf(c: string): Array<{ args: Record<string, unknown> }> }, cmd: string) => mock.callsOf(cmd).map((c) => c.args);

describe("General pane controls", () => {
  it("sends each setting through its command and applies the reply", async () => {
    const { mock } = await renderSettings();
    fireEvent.change(screen.getByRole("combobox", { name: "Currency" }), { target: { value: "EUR" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Metric" }), { target: { value: "totalTokens" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Usage refresh cadence" }), { target: { value: "300" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Quota warning threshold" }), { target: { value: "90" } });
    fireEvent.click(screen.getByRole("radio", { name: "Blue" }));
    fireEvent.click(screen.getByRole("switch", { name: "Launch at login" }));
    fireEvent.click(screen.getByRole("switch", { name: "Quota crossing notifications" }));
    fireEvent.change(screen.getByRole("combobox", { name: "Terminal" }), { target: { value: "xterm" } });
    await flush();
    expect(args(mock, "set_currency")).toEqual([{ code: "EUR" }]);
    expect(args(mock, "set_launch_at_login")).toEqual([{ enabled: true }]);
    expect(args(mock, "settings_patch").map((a) => a["patch"])).toEqual([
      { metric: "totalTokens" },
      { usageRefreshSeconds: 300 },
      { quotaWarningPercent: 90 },
      { accent: "blue" },
      { quotaCrossingAlerts: false },
      { terminal: "xterm" },
    ]);
    expect(screen.getByRole("switch", { name: "Launch at login" }).getAttribute("aria-checked")).toBe("true");
    expect(screen.getByRole("radio", { name: "Blue" }).getAttribute("aria-checked")).toBe("true");
    expect(document.documentElement.style.getPropertyValue("--brand-accent")).toBe("#0A84FF");
    expect(screen.getByText("Quota crossings (90% and 100%)")).toBeTruthy();
    // Token mode now: the budget presets count tokens.
    expect(within(screen.getByRole("combobox", { name: "Daily budget" })).getByText("5M")).toBeTruthy();
  });

  it("shows a failed currency or launch-at-login change in an error note", async () => {
    await renderSettings({
      set_currency: () => {
        throw "rate service unreachable";
      },
      set_launch_at_login: () => {
        throw "could not write the autostart entry";
      },
    });
    fireEvent.change(screen.getByRole("combobox", { name: "Currency" }), { target: { value: "EUR" } });
    fireEvent.click(screen.getByRole("switch", { name: "Launch at login" }));
    await flush();
    expect(screen.getAllByRole("alert").map((e) => e.textContent)).toEqual([
      "rate service unreachable",
      "could not write the autostart entry",
    ]);
    expect(screen.getByRole("switch", { name: "Launch at login" }).getAttribute("aria-checked")).toBe("false");
  });

  const fullDisk = "cannot write /home/u/.config/tallyfox/windows-settings.json: No space left on device";

  it("puts a failed accent back and shows the native error under it", async () => {
    const { mock } = await renderSettings({}, ({ mock }) => {
      mock.settingsDocument = { accent: "blue" };
      mock.fail("settings_patch", fullDisk);
    });
    const accent = () => screen.getAllByRole("radio", { checked: true }).map((r) => r.getAttribute("aria-label"));
    expect(accent()).toEqual(["Blue"]);
    fireEvent.click(screen.getByRole("radio", { name: "Pink" }));
    await flush();
    expect(args(mock, "settings_patch")).toEqual([{ patch: { accent: "pink" } }]);
    expect(accent()).toEqual(["Blue"]);
    expect(document.documentElement.style.getPropertyValue("--brand-accent")).toBe("#0A84FF");
    expect(localStorage.getItem("tallyfox.accent")).toBe("blue");
    expect(within(group("Display")).getByRole("alert").textContent).toBe(fullDisk);

    // The next save of the group that succeeds takes the message away.
    mock.handle("settings_patch", (a) => ({ ...mock.settingsDocument, ...(a["patch"] as object) }));
    fireEvent.click(screen.getByRole("radio", { name: "Green" }));
    await flush();
    expect(accent()).toEqual(["Green"]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["Usage Refresh", () => fireEvent.change(screen.getByRole("combobox", { name: "Usage refresh cadence" }), { target: { value: "300" } }),
      () => (screen.getByRole("combobox", { name: "Usage refresh cadence" }) as HTMLSelectElement).value, "-1"],
    ["Terminal", () => fireEvent.change(screen.getByRole("combobox", { name: "Terminal" }), { target: { value: "xterm" } }),
      () => (screen.getByRole("combobox", { name: "Terminal" }) as HTMLSelectElement).value, "system"],
    ["Alerts", () => fireEvent.click(screen.getByRole("switch", { name: "Quota crossing notifications" })),
      () => screen.getByRole("switch", { name: "Quota crossing notifications" }).getAttribute("aria-checked"), "true"],
    ["System", () => fireEvent.change(screen.getByRole("combobox", { name: "Theme" }), { target: { value: "dark" } }),
      () => (screen.getByRole("combobox", { name: "Theme" }) as HTMLSelectElement).value, "system"],
  ])("puts a failed %s change back and shows the error in that group", async (title, act, shown, stored) => {
    const { mock } = await renderSettings({}, ({ mock }) => mock.fail("settings_patch", fullDisk));
    act();
    await flush();
    expect(args(mock, "settings_patch")).toHaveLength(1);
    expect(shown()).toBe(stored);
    expect(screen.getAllByRole("alert").map((e) => e.textContent)).toEqual([fullDisk]);
    expect(within(group(title)).getByRole("alert")).toBeTruthy();
  });

  it("stores the last typed budget when typing outruns the writes", async () => {
    const { mock } = await renderSettings({}, ({ mock }) => mock.hold("set_daily_budget"));
    fireEvent.change(screen.getByRole("combobox", { name: "Daily budget" }), { target: { value: "-1" } });
    const field = screen.getByRole("textbox", { name: "Custom daily budget" });
    for (const text of ["1", "12"]) fireEvent.change(field, { target: { value: text } });
    await flush();
    mock.release("set_daily_budget");
    await flush();
    mock.release("set_daily_budget");
    await flush();
    expect(args(mock, "set_daily_budget")).toEqual([
      { key: "dailyBudget", amount: 1 },
      { key: "dailyBudget", amount: 12 },
    ]);
    expect(await mock.connect("popover").native.invoke("daily_budgets")).toMatchObject({ cost: 12 });
    expect(screen.getByText("The tray flame turns yellow when today's cost passes the daily budget.")).toBeTruthy();
  });

  const configFull = "cannot write /home/u/.config/tallyfox/config.json: No space left on device";
  const budgetSelect = () => screen.getByRole("combobox", { name: "Daily budget" }) as HTMLSelectElement;

  it.each([
    ["a preset over a stored preset", null, () => fireEvent.change(budgetSelect(), { target: { value: "50" } }), "0", null],
    ["a preset over a stored custom amount", 30, () => fireEvent.change(budgetSelect(), { target: { value: "100" } }), "-1", "30"],
    ["a typed amount over a stored preset", 25, () => {
      fireEvent.change(budgetSelect(), { target: { value: "-1" } });
      fireEvent.change(screen.getByRole("textbox", { name: "Custom daily budget" }), { target: { value: "12" } });
    }, "25", null],
  ] as const)("puts %s back when config.json refuses it and says why in Alerts", async (_name, stored, change, shown, field) => {
    const { mock } = await renderSettings({ daily_budgets: () => ({ cost: stored, costDisplay: stored, tokens: null }) }, ({ mock }) =>
      mock.fail("set_daily_budget", configFull),
    );
    change();
    await flush();
    expect(args(mock, "set_daily_budget")).toHaveLength(1);
    expect(budgetSelect().value).toBe(shown);
    const custom = screen.queryByRole("textbox", { name: "Custom daily budget" }) as HTMLInputElement | null;
    expect(custom?.value ?? null).toBe(field);
    expect(screen.getAllByRole("alert").map((e) => e.textContent)).toEqual([configFull]);
    expect(within(group("Alerts")).getByRole("alert").textContent).toBe(configFull);

    // A budget that is stored takes the message away.
    mock.handle("set_daily_budget", () => null);
    fireEvent.change(budgetSelect(), { target: { value: "200" } });
    await flush();
    expect(budgetSelect().value).toBe("200");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("opens the custom field for a stored budget that is no preset", async () => {
    await renderSettings({ daily_budgets: () => ({ cost: 30, costDisplay: 30, tokens: null }) });
    expect((screen.getByRole("combobox", { name: "Daily budget" }) as HTMLSelectElement).value).toBe("-1");
    expect((screen.getByRole("textbox", { name: "Custom daily budget" }) as HTMLInputElement).value).toBe("30");
    fireEvent.change(screen.getByRole("textbox", { name: "Custom daily budget" }), { target: { value: "abc" } });
    expect(screen.getByText("Enter an amount above, or the alert stays off.")).toBeTruthy();
  });

  it("offers the native terminals by their names, and hides the group without any", async () => {
    await renderSettings();
    const options = [...within(group("Terminal")).getAllByRole("option")].map((o) => o.textContent);
    expect(options).toEqual(["System default", "GNOME Terminal", "Konsole (not installed)", "Xfce Terminal (not installed)", "XTerm"]);
  });

  it.each([
    ["an error", () => {
      throw "no terminals";
    }],
    ["an empty list", () => []],
  ])("has no Terminal group on %s", async (_n, terminals) => {
    await renderSettings({ terminals });
    expect(screen.queryByRole("heading", { name: "Terminal" })).toBeNull();
  });

  it.each([
    [true, 1],
    [false, 0],
  ])("offers the tray figure when the desktop draws it (%s)", async (trayBadge, rows) => {
    const { mock } = await renderSettings({ platform_info: () => ({ os: "linux", trayBadge }) });
    expect(screen.queryAllByRole("switch", { name: "Show today's figure in the tray" })).toHaveLength(rows);
    if (rows) {
      fireEvent.click(screen.getByRole("switch", { name: "Show today's figure in the tray" }));
      await flush();
      expect(args(mock, "settings_patch").at(-1)).toEqual({ patch: { trayBadge: true } });
    }
  });
});

describe("Capacity Dock group", () => {
  const quota = {
    state: "ready",
    providers: [
      { id: "claude", name: "Claude", available: true, windows: [] },
      { id: "codex", name: "Codex", available: false, error: "Token expired", windows: [] },
      { id: "gemini", name: "Gemini", available: false, windows: [] },
    ],
  };

  it("keeps the last connected provider on and lets a failing one go", async () => {
    const { mock } = await renderSettings({ dock_quota: () => quota }, ({ mock }) => {
      mock.dockDocument = { providers: ["claude", "codex"], preferred: "claude" };
    });
    const dock = group("Capacity Dock");
    const claude = within(dock).getByRole("switch", { name: "Claude" });
    const codex = within(dock).getByRole("switch", { name: "Codex" });
    expect(within(dock).queryByRole("switch", { name: "Gemini" })).toBeNull();
    expect([claude.getAttribute("aria-checked"), (claude as HTMLButtonElement).disabled]).toEqual(["true", true]);
    expect([codex.getAttribute("aria-checked"), (codex as HTMLButtonElement).disabled]).toEqual(["true", false]);
    expect(within(dock).getByText("Needs attention")).toBeTruthy();
    fireEvent.click(codex);
    fireEvent.click(within(dock).getByRole("switch", { name: "Keep the Capacity Dock expanded" }));
    fireEvent.change(within(dock).getByRole("slider", { name: "Capacity Dock size" }), { target: { value: "0.8" } });
    await flush();
    expect(args(mock, "set_dock_prefs").map((a) => a["patch"])).toEqual([
      { providers: ["claude"], manualSelection: true },
      { keepExpanded: true, scale: 0.8 },
    ]);
    expect(mock.dockDocument).toMatchObject({ providers: ["claude"], keepExpanded: true, scale: 0.8 });
    expect(within(dock).getByText("80%")).toBeTruthy();
    expect(within(dock).queryByText("Needs attention")).toBeNull();
  });

  it.each([
    ["the dock switch", () => fireEvent.click(within(group("Capacity Dock")).getByRole("switch", { name: "Show Capacity Dock" })),
      () => within(group("Capacity Dock")).getByRole("switch", { name: "Show Capacity Dock" }).getAttribute("aria-checked"), "false"],
    ["the size", () => fireEvent.change(within(group("Capacity Dock")).getByRole("slider", { name: "Capacity Dock size" }), { target: { value: "1.1" } }),
      () => within(group("Capacity Dock")).getByText(/%$/).textContent, "90%"],
    ["the appearance", () => fireEvent.change(within(group("Capacity Dock")).getByRole("combobox", { name: "Capacity Dock appearance" }), { target: { value: "glass" } }),
      () => (within(group("Capacity Dock")).getByRole("combobox", { name: "Capacity Dock appearance" }) as HTMLSelectElement).value, "graphite"],
  ])("puts %s back when windows-dock.json refuses it and says why in the group", async (_name, change, shown, stored) => {
    const refused = "failed to read /home/u/.config/tallyfox/windows-dock.json: Permission denied; it was not changed";
    const { mock } = await renderSettings({ dock_quota: () => quota }, ({ mock }) => {
      mock.dockDocument = { enabled: false, scale: 0.9, theme: "graphite" };
      mock.fail("set_dock_prefs", refused);
    });
    change();
    await flush();
    expect(args(mock, "set_dock_prefs")).toHaveLength(1);
    expect(shown()).toBe(stored);
    expect(screen.getAllByRole("alert").map((e) => e.textContent)).toEqual([refused]);
    expect(within(group("Capacity Dock")).getByRole("alert")).toBeTruthy();

    mock.handle("set_dock_prefs", (a) => (mock.dockDocument = { ...mock.dockDocument, ...(a["patch"] as object) }));
    fireEvent.click(within(group("Capacity Dock")).getByRole("switch", { name: "Keep the Capacity Dock expanded" }));
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("asks to connect a provider when none can be shown", async () => {
    await renderSettings({ dock_quota: () => ({ state: "ready", providers: [] }) });
    expect(within(group("Capacity Dock")).getByText("Connect a provider from its page in the sidebar to make it available here.")).toBeTruthy();
    expect(within(group("Capacity Dock")).queryByRole("combobox", { name: "Resting provider" })).toBeNull();
  });
});

describe("a save over a damaged file", () => {
  const kept = (file: string) =>
    `/home/u/.config/tallyfox/${file} was damaged; its bytes were kept as /home/u/.config/tallyfox/${file}.damaged and the change started from an empty document.`;

  it("applies an accent and says in Display that the damaged settings were kept aside", async () => {
    const { mock } = await renderSettings({
      settings_patch: (a) => ({ ...(a["patch"] as object), notice: kept("windows-settings.json") }),
    });
    fireEvent.click(screen.getByRole("radio", { name: "Pink" }));
    await flush();
    expect(screen.getByRole("radio", { name: "Pink" }).getAttribute("aria-checked")).toBe("true");
    expect(screen.getAllByRole("alert").map((e) => e.textContent)).toEqual([kept("windows-settings.json")]);
    expect(within(group("Display")).getByRole("alert")).toBeTruthy();
    expect(mock.callsOf("settings_patch")).toHaveLength(1);
  });

  it("applies a dock preference and says in Capacity Dock that the damaged file was kept aside", async () => {
    const { mock } = await renderSettings({
      set_dock_prefs: (a) => ({ ...(a["patch"] as object), notice: kept("windows-dock.json") }),
    });
    const toggle = () => within(group("Capacity Dock")).getByRole("switch", { name: "Keep the Capacity Dock expanded" });
    fireEvent.click(toggle());
    await flush();
    expect(toggle().getAttribute("aria-checked")).toBe("true");
    expect(screen.getAllByRole("alert").map((e) => e.textContent)).toEqual([kept("windows-dock.json")]);
    expect(within(group("Capacity Dock")).getByRole("alert")).toBeTruthy();
    expect(mock.callsOf("set_dock_prefs")).toHaveLength(1);
  });
});

describe("a telemetry answer over a damaged settings file", () => {
  const notice =
    "/home/u/.config/tallyfox/windows-settings.json was damaged; its bytes were kept as /home/u/.config/tallyfox/windows-settings.json.damaged and the change started from an empty document.";
  const status = (onboarded: boolean, enabled = true) => ({ enabled, onboarded, source: "app", country: null, defaultEnabled: true });

  it.each([
    ["the consent card's Accept", false, "button", "Accept", "telemetry_consent"],
    ["the switch", true, "switch", "Anonymous telemetry", "telemetry_set_enabled"],
  ] as const)("%s says in Privacy that the damaged settings were kept aside", async (_, onboarded, role, name, command) => {
    const { mock } = await renderSettings({
      telemetry_status: () => status(onboarded),
      [command]: (a: Record<string, unknown>) => ({ ...status(true, a["enabled"] === true), notice }),
    });
    fireEvent.click(within(group("Privacy")).getByRole(role, { name }));
    await flush();
    expect(mock.callsOf(command)).toHaveLength(1);
    expect(within(group("Privacy")).getByRole("switch", { name: "Anonymous telemetry" })).toBeTruthy();
    expect(screen.getAllByRole("alert").map((e) => e.textContent)).toEqual([notice]);
    expect(within(group("Privacy")).getByRole("alert")).toBeTruthy();
  });
});

describe("Privacy group", () => {
  it("shows the consent card until the user decides", async () => {
    const { mock } = await renderSettings();
    const privacy = group("Privacy");
    fireEvent.click(within(privacy).getByRole("button", { name: "Accept" }));
    await flush();
    expect(args(mock, "telemetry_consent")).toEqual([{ enabled: true }]);
    expect(within(group("Privacy")).getByRole("switch", { name: "Anonymous telemetry" }).getAttribute("aria-checked")).toBe("true");
  });

  // A full disk refuses the first answer: the card in Privacy says why and stays; the next try
  // that is stored shows the switch, with nothing left to say.
  it("says in the card why an answer was not stored, and takes it again", async () => {
    const refused = "cannot write /home/u/.config/tallyfox/windows-settings.json.tmp-7: File too large";
    const { mock } = await renderSettings({}, ({ mock }) => mock.fail("telemetry_consent", refused));
    fireEvent.click(within(group("Privacy")).getByRole("button", { name: "Decline" }));
    await flush();
    const card = within(group("Privacy")).getByRole("region", { name: "Anonymous telemetry" });
    expect(within(card).getByRole("alert").textContent).toBe(refused);
    expect(screen.getAllByRole("alert")).toHaveLength(1);
    expect(within(group("Privacy")).queryByRole("switch")).toBeNull();

    mock.handle("telemetry_consent", (a) => ({ enabled: a["enabled"] === true, onboarded: true, source: "app", country: null, defaultEnabled: true }));
    fireEvent.click(within(card).getByRole("button", { name: "Decline" }));
    await flush();
    expect(args(mock, "telemetry_consent")).toEqual([{ enabled: false }, { enabled: false }]);
    expect(within(group("Privacy")).getByRole("switch", { name: "Anonymous telemetry" }).getAttribute("aria-checked")).toBe("false");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("keeps the stored choice and says why when the switch cannot be stored", async () => {
    const refused = "failed to read /home/u/.config/tallyfox/windows-settings.json: Permission denied; it was not changed";
    const { mock } = await renderSettings({ telemetry_status: () => ({ enabled: true, onboarded: true, source: "app", country: null, defaultEnabled: true }) }, ({ mock }) =>
      mock.fail("telemetry_set_enabled", refused),
    );
    const toggle = () => within(group("Privacy")).getByRole("switch", { name: "Anonymous telemetry" });
    fireEvent.click(toggle());
    await flush();
    expect(args(mock, "telemetry_set_enabled")).toEqual([{ enabled: false }]);
    expect(toggle().getAttribute("aria-checked")).toBe("true");
    expect(within(group("Privacy")).getByRole("alert").textContent).toBe(refused);

    mock.handle("telemetry_set_enabled", (a) => ({ enabled: a["enabled"] === true, onboarded: true, source: "app", country: null, defaultEnabled: true }));
    fireEvent.click(toggle());
    await flush();
    expect(toggle().getAttribute("aria-checked")).toBe("false");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("leaves a desktop-managed choice to the desktop app", async () => {
    await renderSettings({ telemetry_status: () => ({ enabled: true, onboarded: true, source: "desktop", country: null, defaultEnabled: true }) });
    const privacy = group("Privacy");
    expect((within(privacy).getByRole("switch", { name: "Anonymous telemetry" }) as HTMLButtonElement).disabled).toBe(true);
    expect(within(privacy).getByText(/This is the TallyFox desktop app's setting/)).toBeTruthy();
  });
});

it("scrolls the dock group into view for general#dock", async () => {
  await renderSettings({ settings_section: () => "general#dock" });
  expect(vi.mocked(Element.prototype.scrollIntoView).mock.contexts[0]).toBe(document.getElementById("stg-dock"));
});

describe("System group in Chinese", () => {
  it("names the tray figure switch from the catalog", async () => {
    await renderSettings({ i18n_catalog: () => zhHans, platform_info: () => ({ os: "linux", trayBadge: true }) });
    expect(screen.getByRole("switch", { name: zhHans["Show today's figure in the tray"] })).toBeTruthy();
    expect(screen.getByText(zhHans["Show today's figure in the tray"])).toBeTruthy();
    expect(document.body.textContent).not.toContain("Show today's figure in the tray");
  });
});
