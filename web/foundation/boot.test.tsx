import { act } from "@testing-library/react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installMockNative, settle } from "./testing/mockNative";

let root: Root | undefined;
let container: HTMLElement | undefined;

beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
  document.documentElement.removeAttribute("style");
  vi.resetModules(); // each boot is a fresh page with fresh page-wide stores
});

afterEach(() => {
  act(() => root?.unmount());
  container?.remove();
  root = container = undefined;
});

const accentVars = () => {
  const style = document.documentElement.style;
  return ["--brand-accent", "--brand-accent-dark", "--ember-deep", "--ember-glow"].map((v) => style.getPropertyValue(v));
};

const labels = [
  { label: "popover", view: "popover", commands: ["settings_load", "app_version"] },
  {
    label: "settings",
    view: "settings",
    commands: [
      "settings_load", "platform_info", "i18n_catalog", "launch_at_login", "currency", "dock_quota", "settings_section",
      "plugin:window|set_title", "dock_prefs", "terminals", "daily_budgets", "telemetry_status",
    ],
  },
  {
    label: "dock",
    view: "dock",
    commands: [
      "dock_set_layout", "settings_load", "dock_quota", "dock_glance", "daily_budgets", "dock_prefs", "platform_info",
      "set_dock_prefs",
    ],
  },
  { label: "", view: "popover", commands: ["settings_load", "app_version"] },
  { label: "weird", view: "popover", commands: ["settings_load", "app_version"] },
];
const accents = [
  { stored: null, painted: ["#C9521D", "#E8774A", "#8B3E13", "#F0A070"], after: "ember" },
  { stored: "blue", painted: ["#0A84FF", "#409CFF", "#0652B3", "#80C0FF"], after: "blue" },
  { stored: "teal", painted: ["#C9521D", "#E8774A", "#8B3E13", "#F0A070"], after: "ember" },
];
const themes = [
  { stored: null, attribute: null, after: null },
  { stored: "dark", attribute: "dark", after: "dark" },
  { stored: "light", attribute: "light", after: "light" },
  { stored: "system", attribute: null, after: "system" },
];
const cases = labels.flatMap((l) => accents.flatMap((a) => themes.map((t) => ({ ...l, accent: a, theme: t }))));

describe("boot", () => {
  it.each(cases)(
    "label '$label' with accent $accent.stored and theme $theme.stored",
    async ({ label, view, commands, accent, theme }) => {
      if (accent.stored) localStorage.setItem("tallyfox.accent", accent.stored);
      if (theme.stored) localStorage.setItem("tallyfox.theme", theme.stored);
      const { mock } = installMockNative({ label });
      const { bootPage } = await import("./boot");
      const roots = {
        popover: (await import("../popover/PopoverApp")).PopoverApp,
        settings: (await import("../settings/SettingsApp")).SettingsApp,
        dock: (await import("../dock/DockApp")).DockApp,
      };
      container = document.body.appendChild(document.createElement("div"));

      root = bootPage(container, label, roots);
      // Painted before anything was rendered or asked of the native side.
      expect(mock.calls).toEqual([]);
      expect(accentVars()).toEqual(accent.painted);
      expect(document.documentElement.getAttribute("data-theme")).toBe(theme.attribute);
      expect(localStorage.getItem("tallyfox.accent")).toBe(accent.after);
      expect(localStorage.getItem("tallyfox.theme")).toBe(theme.after);

      await act(async () => settle());
      const views = [...container.querySelectorAll("[data-view]")].map((e) => e.getAttribute("data-view"));
      expect(views).toEqual([view]);
      // The popover asks for its whole state; the settings load and the version must be among it.
      if (view === "popover") expect(mock.commandNames()).toEqual(expect.arrayContaining(commands));
      else expect([...new Set(mock.commandNames())]).toEqual(commands);
      for (const call of mock.calls) expect(call.viewAtCall).toBe(view);
    },
  );
});
