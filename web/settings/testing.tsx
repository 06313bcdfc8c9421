// Renders the settings window over a mock native half with fresh stores, for the view tests.
import { act, render } from "@testing-library/react";
import type { ReactElement } from "react";
import { createCatalogClient } from "../foundation/i18n";
import { createPlatformStore } from "../foundation/platform";
import { createQuotaStore } from "../foundation/quotaStore";
import { createSettingsStore } from "../foundation/settingsStore";
import { realScheduler } from "../foundation/storeKit";
import { createTelemetryClient } from "../foundation/telemetry";
import { installMockNative, settle, type Handler } from "../foundation/testing/mockNative";
import { createUpdateStore } from "../foundation/updateStore";
import { createDockPrefsClient } from "../dock/prefs";
import { DepsContext, type SettingsDeps } from "./deps";
import { SettingsApp } from "./SettingsApp";

export function settingsDeps(handlers: Record<string, Handler> = {}) {
  const { mock, page } = installMockNative({ label: "settings", handlers });
  const native = page.native;
  const settings = createSettingsStore(native);
  const deps: SettingsDeps = {
    native,
    settings,
    quota: createQuotaStore({ native, settings }),
    updates: createUpdateStore({ native }),
    telemetry: createTelemetryClient(native),
    dock: createDockPrefsClient(native),
    catalog: createCatalogClient(native),
    platform: createPlatformStore(native),
    scheduler: realScheduler,
  };
  return { mock, deps };
}

export async function flush(rounds = 40): Promise<void> {
  await act(async () => {
    await settle(rounds);
  });
}

export async function renderSettings(
  handlers: Record<string, Handler> = {},
  prepare?: (env: ReturnType<typeof settingsDeps>) => void,
  element: ReactElement = <SettingsApp />,
) {
  const env = settingsDeps(handlers);
  prepare?.(env);
  const view = render(<DepsContext.Provider value={env.deps}>{element}</DepsContext.Provider>);
  await flush();
  return { ...env, view };
}
