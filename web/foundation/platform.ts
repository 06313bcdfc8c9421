// What the desktop can do, as the native half reports it. Asked once per page; until the
// answer (or when the native side cannot answer) the fallback stands in.
import { pageNative, type Native } from "./bridge";
import { isHttpsUrl } from "./links";
import { Listeners, useStore, type Readable } from "./storeKit";

export interface PlatformInfo {
  os: string;
  /** The second tray icon with the drawn figure works here. */
  trayBadge: boolean;
  /** The screen is composited: round corners and a clear frame show. Absent: not reported. */
  transparent?: boolean;
  /** The project's home on its code host, as the build configured it (the releases page lies under
   *  it too). Absent until the native side answers: no address is guessed here. */
  homeUrl?: string;
}

// Every desktop this app runs on draws the badge (a status-notifier item, or the status icon
// without one), so the controls stay offered until told otherwise.
export const fallbackPlatform: PlatformInfo = Object.freeze({
  os: typeof navigator !== "undefined" && navigator.userAgent.includes("Windows") ? "windows" : "linux",
  trayBadge: true,
});

export function readPlatformInfo(reply: unknown): PlatformInfo {
  if (!reply || typeof reply !== "object") return fallbackPlatform;
  const r = reply as Record<string, unknown>;
  return {
    os: typeof r["os"] === "string" ? r["os"] : fallbackPlatform.os,
    trayBadge: typeof r["trayBadge"] === "boolean" ? r["trayBadge"] : fallbackPlatform.trayBadge,
    ...(typeof r["transparent"] === "boolean" ? { transparent: r["transparent"] } : {}),
    ...(isHttpsUrl(r["homeUrl"]) ? { homeUrl: r["homeUrl"].replace(/\/+$/, "") } : {}),
  };
}

export interface PlatformStore extends Readable<PlatformInfo> {
  load(): Promise<PlatformInfo>;
  /** Asks again; compositing can start or stop while the page lives. */
  reload(): Promise<PlatformInfo>;
}

export function createPlatformStore(native: Native): PlatformStore {
  let info = fallbackPlatform;
  let loading: Promise<PlatformInfo> | null = null;
  const listeners = new Listeners<PlatformInfo>();

  function load(): Promise<PlatformInfo> {
    loading ??= native.invoke<unknown>("platform_info").then(
      (reply) => {
        info = readPlatformInfo(reply);
        listeners.emit(info);
        return info;
      },
      () => info,
    );
    return loading;
  }

  return {
    load,
    reload() {
      loading = null;
      return load();
    },
    getState: () => info,
    subscribe(listener) {
      const remove = listeners.add(listener);
      listener(info);
      void load();
      return remove;
    },
  };
}

export const platformStore = createPlatformStore(pageNative);

export function usePlatform(store: PlatformStore = platformStore): PlatformInfo {
  return useStore(store);
}
