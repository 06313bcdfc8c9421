// What the settings views talk to. The page-wide stores by default; tests hand in fresh ones
// over a mock native half.
import { createContext, useContext } from "react";
import { pageNative, type Native } from "../foundation/bridge";
import { catalogClient, type CatalogClient } from "../foundation/i18n";
import { platformStore, type PlatformStore } from "../foundation/platform";
import { quotaStore, type QuotaStore } from "../foundation/quotaStore";
import { settingsStore, type SettingsStore } from "../foundation/settingsStore";
import { realScheduler, type Scheduler } from "../foundation/storeKit";
import { telemetryClient, type TelemetryClient } from "../foundation/telemetry";
import { updateStore, type UpdateStore } from "../foundation/updateStore";
import { createDockPrefsClient, type DockPrefsClient } from "../dock/prefs";

export interface SettingsDeps {
  native: Native;
  settings: SettingsStore;
  quota: QuotaStore;
  updates: UpdateStore;
  telemetry: TelemetryClient;
  dock: DockPrefsClient;
  catalog: CatalogClient;
  platform: PlatformStore;
  scheduler: Scheduler;
}

export const pageDeps: SettingsDeps = {
  native: pageNative,
  settings: settingsStore,
  quota: quotaStore,
  updates: updateStore,
  telemetry: telemetryClient,
  dock: createDockPrefsClient(pageNative),
  catalog: catalogClient,
  platform: platformStore,
  scheduler: realScheduler,
};

export const DepsContext = createContext<SettingsDeps>(pageDeps);
export const useDeps = () => useContext(DepsContext);
