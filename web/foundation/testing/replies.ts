// What the mock native half answers by default: small, realistic replies in the shapes the
// native commands give.
import type { Handler, MockNative } from "./mockNative";

export const sampleQuotaProviders = [
  {
    id: "claude",
    name: "Claude",
    available: true,
    plan: "Max",
    windows: [
      { label: "Five-hour", usedPct: 42, resetsAt: "2030-01-01T10:00:00Z" },
      { label: "Weekly", usedPct: 71, resetsAt: "2030-01-05T10:00:00Z" },
    ],
  },
  { id: "codex", name: "Codex", available: false, error: "Not signed in", windows: [] },
];

export const sampleUpdateStatus = {
  currentVersion: "0.9.28",
  latestVersion: "0.9.28",
  latestCliVersion: "1.4.0",
  installedCliVersion: "1.4.0",
  updateAvailable: false,
  cliUpdateAvailable: false,
  cliTooOld: false,
  cliUpdateCommand: "npm update -g tallyfox",
  appUpdateCommand: "tallyfox menubar --force",
  installRoute: "oneClick",
  releaseUrl: "https://github.com/tallyfox/tallyfox-menubar/releases/tag/v0.9.28",
  checkedAt: "2030-01-01T00:00:00Z",
  failureStage: null,
  error: null,
  storeManaged: false,
  readyToInstall: false,
};

export const sampleTelemetryStatus = {
  enabled: true,
  onboarded: false,
  source: "app",
  country: null,
  defaultEnabled: true,
};

/** Fills "%@", "%lld", "%1$@", "%2$lld" and "%%" the way the native formatter does. */
export function fillPlaceholders(text: string, args: readonly unknown[]): string {
  let next = 0;
  return text.replace(/%(?:(\d+)\$)?(@|lld)|%%/g, (whole, position: string | undefined, kind: string | undefined) => {
    if (whole === "%%") return "%";
    const value = position ? args[Number(position) - 1] : args[next++];
    if (value === undefined) return "";
    return kind === "lld" ? String(Math.trunc(Number(value))) : String(value);
  });
}

/** A small "status" payload: one day of Claude use. */
export const sampleUsagePayload = {
  current: {
    label: "",
    cost: 1.25,
    calls: 12,
    sessions: 2,
    sessionCountBasis: "identity",
    inputTokens: 12000,
    outputTokens: 3400,
    cacheHitPercent: 64,
    providers: { claude: 1.25 },
    providerDetails: [{ id: "claude", label: "Claude", cost: 1.25, calls: 12, hasUsage: true }],
  },
  history: { daily: [] },
};

export const sampleCliStatus = {
  found: true,
  program: "/usr/bin/tallyfox",
  version: "1.4.0",
  min_version: "1.0.0",
  compatible: true,
  error: null,
};

export const sampleCurrency = { code: "USD", symbol: "$", rate: 1 };

export const sampleDailyBudgets = { cost: null, costDisplay: null, tokens: null };

export const samplePlanUsage = {
  state: "ok",
  tier: "Max 5x",
  windows: [
    { key: "five_hour", label: "Current session", percent: 35, resets_at: "2030-01-01T12:00:00Z", previous_final: null },
    { key: "seven_day", label: "Weekly", percent: 60, resets_at: "2030-01-05T00:00:00Z", previous_final: 82 },
  ],
};

export function defaultReplies(mock: MockNative): Record<string, Handler> {
  let listenerId = 0;
  return {
    "plugin:event|listen": () => ++listenerId,
    "plugin:event|unlisten": () => null,
    "plugin:opener|open_url": () => null,
    app_version: () => "0.9.28",
    platform_info: () => ({ os: "linux", trayBadge: true }),
    settings_load: () => mock.settingsDocument,
    settings_patch: (args) => {
      const patch = (args["patch"] ?? {}) as Record<string, unknown>;
      const doc = { ...mock.settingsDocument };
      for (const [key, value] of Object.entries(patch)) {
        if (value === null) delete doc[key];
        else doc[key] = value;
      }
      mock.settingsDocument = doc;
      mock.emit("tallyfox://settings-changed", doc);
      return doc;
    },
    i18n_catalog: () => ({}),
    i18n_format: (args) => fillPlaceholders(String(args["key"]), (args["args"] ?? []) as unknown[]),
    dock_quota: () => ({ state: "ready", providers: sampleQuotaProviders, claudeProfiles: null }),
    check_updates: () => sampleUpdateStatus,
    download_update: () => null,
    install_update: () => null,
    update_cli: () => null,
    telemetry_status: () => sampleTelemetryStatus,
    telemetry_consent: (args) => ({ ...sampleTelemetryStatus, onboarded: true, enabled: args["enabled"] === true }),
    telemetry_set_enabled: (args) => ({ ...sampleTelemetryStatus, onboarded: true, enabled: args["enabled"] === true }),
    telemetry_track: () => null,
    fetch_payload: () => sampleUsagePayload,
    cli_status: () => sampleCliStatus,
    currency: () => sampleCurrency,
    set_currency: (args) => ({ ...sampleCurrency, code: String(args["code"]) }),
    daily_budgets: () => sampleDailyBudgets,
    plan_usage: () => samplePlanUsage,
    set_tray_tooltip: () => null,
    set_tray_usage: () => null,
    set_tray_badge: () => null,
    set_tray_severity: () => null,
    hide_popover: () => null,
    usage_refresh_plan: (args) => ({
      intervalMs: args["mode"] === 0 ? null : 120_000,
      power: { onBattery: false, batterySaver: false },
      skip: false,
      skipReason: null,
    }),
  };
}
