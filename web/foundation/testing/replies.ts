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
  checkedAt: 1_893_456_000,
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

export const sampleTerminals = [
  { id: "system", installed: true },
  { id: "gnomeTerminal", installed: true },
  { id: "konsole", installed: false },
  { id: "xfce4Terminal", installed: false },
  { id: "xterm", installed: true },
];

/** Merges a patch the way the native side does: a null member removes the key. */
function merged(doc: Record<string, unknown>, patch: unknown): Record<string, unknown> {
  const out = { ...doc };
  for (const [key, value] of Object.entries((patch ?? {}) as Record<string, unknown>)) {
    if (value === null) delete out[key];
    else out[key] = value;
  }
  return out;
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
export const sampleGlance = {
  liveSessions: {
    sessions: [
      {
        id: "s1", provider: "claude", claudeConfigSourceId: null, project: "tallyfox", branch: "main",
        model: "opus", startedAt: "2030-01-01T09:00:00Z", idleSeconds: 5, contextTokens: 50_000, contextWindow: 200_000,
      },
    ],
  },
  today: { cost: 12.5, inputTokens: 1_234_567, outputTokens: 12_345, calls: 1_204 },
};

/** What dock_set_layout answers: a rail docked right at scale 0.6, with the bubble when asked for. */
export function sampleDockFrame(request: unknown, nativePointer = true): Record<string, unknown> {
  const r = (request ?? {}) as { rows?: number; detail?: { row: number; height: number } | null; captioned?: boolean };
  const rows = Math.max(1, r.rows ?? 1);
  const pitch = 50 + (r.captioned ? 10 : 0);
  const rail = { x: 330, y: 156, w: 53, h: rows * pitch + (rows - 1) * 7 + 62 };
  const detail = r.detail
    ? { x: 5, y: 100, w: 315, h: Math.max(1, r.detail.height), tail: 31 + r.detail.row * (pitch + 7) + pitch / 2 }
    : null;
  return { rail, edge: "right", vertical: true, docked: true, alongPad: 31, anchor: "start", bubbleSide: "left", detail, nativePointer };
}

export function defaultReplies(mock: MockNative): Record<string, Handler> {
  let listenerId = 0;
  // config.json's members that the settings window reads and writes.
  let currency = { code: "USD", symbol: "$", rate: 1 };
  const budgets: { cost: number | null; tokens: number | null } = { cost: null, tokens: null };
  let claudeDirs: string[] = [];
  let cursorSync = true;
  let keyIds: string[] = [];
  let telemetry: Record<string, unknown> = sampleTelemetryStatus;
  // As the native side does: the first answer stands, and every window is told.
  const told = (status: Record<string, unknown>) => {
    telemetry = status;
    mock.emit("tallyfox://telemetry-changed", status);
    return status;
  };
  let launchAtLogin = false;
  const budgetReply = () => ({
    cost: budgets.cost,
    costDisplay: budgets.cost === null ? null : budgets.cost * currency.rate,
    tokens: budgets.tokens,
  });
  return {
    "plugin:window|set_title": () => null,
    settings_section: () => null,
    open_settings_window: () => null,
    currency: () => currency,
    set_currency: (args) => {
      const code = String(args["code"]);
      currency = { code, symbol: code === "EUR" ? "€" : code === "GBP" ? "£" : code === "USD" ? "$" : code, rate: code === "USD" ? 1 : 0.9 };
      mock.emit("tallyfox://currency-changed", currency);
      return currency;
    },
    launch_at_login: () => launchAtLogin,
    set_launch_at_login: (args) => (launchAtLogin = args["enabled"] === true),
    terminals: () => sampleTerminals,
    daily_budgets: budgetReply,
    set_daily_budget: (args) => {
      const amount = typeof args["amount"] === "number" ? args["amount"] : null;
      if (args["key"] === "dailyTokenBudget") budgets.tokens = amount;
      else budgets.cost = amount === null ? null : amount / currency.rate;
      mock.emit("tallyfox://budget-changed", budgetReply());
      return null;
    },
    dock_prefs: () => mock.dockDocument,
    set_dock_prefs: (args) => {
      mock.dockDocument = merged(mock.dockDocument, args["patch"]);
      mock.emit("tallyfox://dock-settings-changed", mock.dockDocument);
      return mock.dockDocument;
    },
    claude_config_dirs: () => claudeDirs,
    set_claude_config_dirs: (args) => {
      claudeDirs = ((args["dirs"] ?? []) as unknown[]).map(String);
      mock.emit("tallyfox://claude-configs-changed", claudeDirs);
      return claudeDirs;
    },
    pick_directory: () => null,
    cursor_sync: () => cursorSync,
    cursor_sync_env_off: () => false,
    set_cursor_sync: (args) => (cursorSync = args["enabled"] === true),
    provider_key_providers: () => keyIds,
    set_provider_key: (args) => {
      const id = String(args["provider"]);
      keyIds = keyIds.filter((k) => k !== id);
      if (args["key"] !== "") keyIds = [...keyIds, id];
      mock.emit("tallyfox://provider-keys-changed", keyIds);
      return keyIds;
    },
    "plugin:event|listen": () => ++listenerId,
    "plugin:event|unlisten": () => null,
    "plugin:opener|open_url": () => null,
    app_version: () => "0.9.28",
    platform_info: () => ({ os: "linux", trayBadge: true, homeUrl: "https://code.dunmarrow.dev/ravelinworks/tallyfox" }),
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
    telemetry_status: () => telemetry,
    telemetry_consent: (args) =>
      told(telemetry["onboarded"] === true ? telemetry : { ...telemetry, onboarded: true, enabled: args["enabled"] === true }),
    telemetry_set_enabled: (args) => told({ ...telemetry, onboarded: true, enabled: args["enabled"] === true }),
    telemetry_track: () => null,
    fetch_payload: () => sampleUsagePayload,
    cli_status: () => sampleCliStatus,
    plan_usage: () => samplePlanUsage,
    set_tray_tooltip: () => null,
    set_tray_usage: () => null,
    set_tray_badge: () => null,
    set_tray_severity: () => null,
    hide_popover: () => null,
    dock_glance: () => sampleGlance,
    dock_set_layout: (args) => sampleDockFrame(args["request"]),
    dock_begin_drag: () => null,
    dock_context_menu: () => null,
    dock_close: () => null,
    usage_refresh_plan: (args) => ({
      intervalMs: args["mode"] === 0 ? null : 120_000,
      power: { onBattery: false, batterySaver: false },
      skip: false,
      skipReason: null,
    }),
  };
}
