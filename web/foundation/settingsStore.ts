// The page's copy of the app's own settings (windows-settings.json) as the views see it: eleven
// keys, each normalised to its allowed values. Windows agree through "tallyfox://settings-changed".
import { useEffect } from "react";
import { accentById, applyAccent } from "./accents";
import { pageNative, type Native } from "./bridge";
import { catalogClient } from "./i18n";
import { applyTheme, readStored, writeStored } from "./storage";
import { errorText, Listeners, noticeOf, subscribeEvent, useStore, type EventSubscription, type Readable } from "./storeKit";

export interface AppSettings {
  metric: string;
  menubarPeriod: string;
  menubarScope: string;
  accent: string;
  theme: string;
  trayBadge: boolean;
  usageRefreshSeconds: number;
  quotaCadenceSeconds: number;
  terminal: string;
  quotaCrossingAlerts: boolean;
  quotaWarningPercent: number;
}

export interface Option<T> {
  id: T;
  label: string;
}

export const metricOptions: readonly Option<string>[] = [
  { id: "cost", label: "Cost ($)" },
  { id: "tokens", label: "Tokens (up/down)" },
  { id: "totalTokens", label: "Total Tokens" },
  { id: "iconOnly", label: "Icon Only" },
];

export const menubarPeriodOptions: readonly Option<string>[] = [
  { id: "today", label: "Today" },
  { id: "week", label: "Week" },
  { id: "month", label: "Month" },
  { id: "all", label: "6 Months" },
];

export const usageRefreshOptions: readonly Option<number>[] = [
  { id: -1, label: "Auto (2m, less on battery)" },
  { id: 0, label: "Manual" },
  { id: 60, label: "1 minute" },
  { id: 300, label: "5 minutes" },
  { id: 900, label: "15 minutes" },
];

export const quotaCadenceOptions: readonly Option<number>[] = [
  { id: 0, label: "Manual" },
  { id: 60, label: "1 minute" },
  { id: 120, label: "2 minutes" },
  { id: 300, label: "5 minutes" },
  { id: 900, label: "15 minutes" },
];

/** One terminal the native side can open, as its `terminals` reply lists them. */
export interface TerminalChoice {
  id: string;
  installed: boolean;
}

/**
 * The terminals to offer: the native `terminals` reply is the one list of ids (the page keeps
 * none of its own). Entries that do not read as {id, installed} are left out; a failed call
 * offers nothing.
 */
export async function loadTerminalChoices(native: Native): Promise<TerminalChoice[]> {
  try {
    const reply = await native.invoke<unknown>("terminals");
    if (!Array.isArray(reply)) return [];
    return reply.flatMap((entry): TerminalChoice[] => {
      const e = asDoc(entry);
      return typeof e["id"] === "string" && e["id"] !== ""
        ? [{ id: e["id"], installed: e["installed"] === true }]
        : [];
    });
  } catch {
    return [];
  }
}

export const quotaWarningOptions: readonly number[] = [70, 80, 90];

export const periodSuffixes: Readonly<Record<string, string>> = { today: "", week: "/wk", month: "/mo", all: "/6mo" };

export const defaultSettings: AppSettings = Object.freeze({
  metric: "cost",
  menubarPeriod: "today",
  menubarScope: "local",
  accent: "ember",
  theme: "system",
  trayBadge: false,
  usageRefreshSeconds: -1,
  quotaCadenceSeconds: 120,
  terminal: "system",
  quotaCrossingAlerts: true,
  quotaWarningPercent: 80,
});

const ids = <T,>(options: readonly Option<T>[]) => options.map((o) => o.id);

export function pickString(value: unknown, allowed: readonly string[], fallback: string): string {
  return typeof value === "string" && allowed.includes(value) ? value : fallback;
}

export function pickNumber(value: unknown, allowed: readonly number[], fallback: number): number {
  return typeof value === "number" && allowed.includes(value) ? value : fallback;
}

const pickBoolean = (value: unknown, fallback: boolean) => (typeof value === "boolean" ? value : fallback);

type Doc = Record<string, unknown>;

function asDoc(value: unknown): Doc {
  return value && typeof value === "object" && !Array.isArray(value) ? (value as Doc) : {};
}

export function normalizeSettings(input: unknown): AppSettings {
  const doc = asDoc(input);
  const d = defaultSettings;
  return {
    metric: pickString(doc["metric"], ids(metricOptions), d.metric),
    menubarPeriod: pickString(doc["menubarPeriod"], ids(menubarPeriodOptions), d.menubarPeriod),
    menubarScope: pickString(doc["menubarScope"], ["local", "combined"], d.menubarScope),
    accent: typeof doc["accent"] === "string" ? doc["accent"] : d.accent,
    theme: pickString(doc["theme"], ["system", "light", "dark"], d.theme),
    trayBadge: pickBoolean(doc["trayBadge"], d.trayBadge),
    usageRefreshSeconds: pickNumber(doc["usageRefreshSeconds"], ids(usageRefreshOptions), d.usageRefreshSeconds),
    quotaCadenceSeconds: pickNumber(doc["quotaCadenceSeconds"], ids(quotaCadenceOptions), d.quotaCadenceSeconds),
    // Any id the native list offered; the native side opens its first installed terminal for one
    // it does not know, so no list is kept here to fall out of step with it.
    terminal: typeof doc["terminal"] === "string" && doc["terminal"] !== "" ? doc["terminal"] : d.terminal,
    quotaCrossingAlerts: pickBoolean(doc["quotaCrossingAlerts"], d.quotaCrossingAlerts),
    quotaWarningPercent: pickNumber(doc["quotaWarningPercent"], quotaWarningOptions, d.quotaWarningPercent),
  };
}

/** Appearance keys the document lacks, taken from what older builds kept in local storage. */
export function fillFromLegacyStorage(document: Doc): Doc {
  const filled = { ...document };
  if (!("accent" in filled)) {
    const accent = readStored("accent");
    if (accent) filled["accent"] = accent;
  }
  if (!("theme" in filled)) {
    const theme = readStored("theme");
    if (theme === "dark" || theme === "light") filled["theme"] = theme;
  }
  if (!("trayBadge" in filled)) {
    const badge = readStored("trayBadge");
    if (badge === "on") filled["trayBadge"] = true;
    else if (badge === "off") filled["trayBadge"] = false;
  }
  return filled;
}

export function mirrorAppearance(settings: Pick<AppSettings, "accent" | "theme">): void {
  writeStored("accent", settings.accent);
  writeStored("theme", settings.theme === "system" ? null : settings.theme);
}

export interface SettingsStore extends Readable<AppSettings> {
  loadSettings(): Promise<AppSettings>;
  /**
   * Shows the patch at once and saves it. Completes with null once saved, or with the native
   * error text when the save failed; the patched keys have then gone back to their stored values.
   * A save over a damaged document that was kept aside completes with the native notice saying so.
   * Never fails.
   */
  patchSettings(patch: Partial<AppSettings>): Promise<string | null>;
  subscribeSettings(listener: (settings: AppSettings) => void): () => void;
  publishSettings(settings: AppSettings): void;
  /** The one load of the page has finished, whether or not a document came. */
  isLoaded(): boolean;
  /** The record holds the user's settings: a document came from the native side (load, patch reply or event). */
  hasDocument(): boolean;
}

export function createSettingsStore(native: Native): SettingsStore {
  let current: AppSettings = defaultSettings;
  // The last record the native side vouched for (load, patch reply or event): what a failed save
  // goes back to.
  let stored: AppSettings = defaultSettings;
  let loaded = false;
  let documented = false;
  let loading: Promise<AppSettings> | null = null;
  const listeners = new Listeners<AppSettings>();
  let changes: EventSubscription | null = null;

  function publishSettings(settings: AppSettings): void {
    current = settings;
    listeners.emit(current);
  }

  function publishStored(settings: AppSettings): void {
    stored = settings;
    publishSettings(settings);
  }

  function loadSettings(): Promise<AppSettings> {
    loading ??= native.invoke<unknown>("settings_load").then(
      (reply) => {
        loaded = true;
        documented = true;
        publishStored(normalizeSettings(fillFromLegacyStorage(asDoc(reply))));
        return current;
      },
      () => {
        loaded = true;
        publishStored(defaultSettings);
        return current;
      },
    );
    return loading;
  }

  async function patchSettings(patch: Partial<AppSettings>): Promise<string | null> {
    publishSettings({ ...current, ...patch });
    let reply: unknown;
    try {
      reply = await native.invoke<unknown>("settings_patch", { patch });
    } catch (error) {
      revert(patch);
      return errorText(error);
    }
    documented = true;
    publishStored(normalizeSettings(reply));
    return noticeOf(reply);
  }

  // The file kept its old values, so the record must too, or the window shows a choice that a
  // restart loses. A key changed again since (a later patch or an event) is left to that change.
  function revert(patch: Partial<AppSettings>): void {
    const back: Record<string, unknown> = {};
    for (const [key, value] of Object.entries(patch)) {
      const k = key as keyof AppSettings;
      if (k in stored && current[k] === value) back[k] = stored[k];
    }
    if (Object.keys(back).length > 0) publishSettings({ ...current, ...back });
  }

  function subscribeSettings(listener: (settings: AppSettings) => void): () => void {
    const remove = listeners.add(listener);
    listener(current);
    if (!loaded) void loadSettings();
    if (listeners.size === 1) {
      changes = subscribeEvent<unknown>(native, "tallyfox://settings-changed", (doc) => {
        documented = true;
        publishStored(normalizeSettings(doc));
      });
    }
    return () => {
      remove();
      if (listeners.size === 0) {
        changes?.dispose();
        changes = null;
      }
    };
  }

  return {
    loadSettings,
    patchSettings,
    subscribeSettings,
    publishSettings: publishStored,
    isLoaded: () => loaded,
    hasDocument: () => documented,
    subscribe: subscribeSettings,
    getState: () => current,
  };
}

export function nextTheme(theme: string): string {
  if (theme === "light") return "dark";
  if (theme === "dark") return "system";
  return "light";
}

const themeLabels: Readonly<Record<string, string>> = {
  light: "Switch to Light Theme",
  dark: "Switch to Dark Theme",
  system: "Switch to System Theme",
};

export function themeToggleLabel(theme: string): string {
  return themeLabels[nextTheme(theme)]!;
}

export function themeToggleText(theme: string, translate: (english: string) => string = catalogClient.translateText): string {
  return translate(themeToggleLabel(theme));
}

/** From the user-agent text; used for display paths only. */
export const isWindows: boolean = typeof navigator !== "undefined" && navigator.userAgent.includes("Windows");

export function homePath(...parts: string[]): string {
  return isWindows ? ["%USERPROFILE%", ...parts].join("\\") : ["~", ...parts].join("/");
}

export function appDataPath(...parts: string[]): string {
  return isWindows ? ["%APPDATA%", ...parts].join("\\") : ["~/.config", ...parts].join("/");
}

export interface RefreshPlan {
  intervalMs: number | null;
  power: { onBattery: boolean; batterySaver: boolean };
  skip: boolean;
  skipReason: string | null;
}

export function fetchRefreshPlan(mode: number, popoverOpen: boolean, native: Native = pageNative): Promise<RefreshPlan> {
  return native.invoke<RefreshPlan>("usage_refresh_plan", { mode, popoverOpen });
}

/** Paints a settings record and mirrors it for the next window's boot. */
export function applyAppearance(settings: AppSettings): void {
  applyAccent(accentById(settings.accent));
  applyTheme(settings.theme === "dark" || settings.theme === "light" ? settings.theme : null);
  mirrorAppearance(settings);
}

/**
 * Keeps the page's accent and theme in step with the store. Records handed out before a document
 * arrived (before the load finished, or after it failed) are defaults, not the user's choice:
 * painting or mirroring them would flash ember and overwrite what the boot painted (and what
 * the legacy fill reads), so they are skipped.
 */
export function followAppearance(store: SettingsStore, apply: (s: AppSettings) => void = applyAppearance): () => void {
  return store.subscribeSettings((settings) => {
    if (store.hasDocument()) apply(settings);
  });
}

export const settingsStore = createSettingsStore(pageNative);
export const loadSettings = () => settingsStore.loadSettings();
export const patchSettings = (patch: Partial<AppSettings>) => settingsStore.patchSettings(patch);
export const subscribeSettings = (listener: (s: AppSettings) => void) => settingsStore.subscribeSettings(listener);
export const publishSettings = (s: AppSettings) => settingsStore.publishSettings(s);

export function useSettings(store: SettingsStore = settingsStore): AppSettings {
  return useStore(store);
}

/** For the popover and settings roots: follow the settings' accent and theme while mounted. */
export function useAppearance(store: SettingsStore = settingsStore): void {
  useEffect(() => followAppearance(store), [store]);
}
