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
    usage_refresh_plan: (args) => ({
      intervalMs: args["mode"] === 0 ? null : 120_000,
      power: { onBattery: false, batterySaver: false },
      skip: false,
      skipReason: null,
    }),
  };
}
