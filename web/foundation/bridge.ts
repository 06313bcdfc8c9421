// The one door to the native half. The shell defines `window.__tallyfoxBridge` (frozen, not
// enumerable) before any script of the page runs; everything else reaches it through here.

export interface NativeBridge {
  readonly label: string;
  /** Rejects with the native error text, a string. */
  invoke(cmd: string, args?: object): Promise<unknown>;
  /** Resolves to the function that ends the subscription. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __tallyfoxBridge?: NativeBridge;
  }
}

// Read on every call rather than cached, so tests can install a fake bridge after import.
function nativeBridge(): NativeBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__tallyfoxBridge;
}

/** The label of the window this page runs in; "" outside the app (plain browser, tests). */
export const windowLabel: string = nativeBridge()?.label ?? "";

/** Same shape as a native failure: the rejection reason is the text to show. */
export const bridgeUnavailable = "native bridge unavailable";

export function invoke<T>(cmd: string, args?: object): Promise<T> {
  const bridge = nativeBridge();
  if (!bridge) return Promise.reject(bridgeUnavailable);
  return bridge.invoke(cmd, args) as Promise<T>;
}

export function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const bridge = nativeBridge();
  if (!bridge) return Promise.resolve(() => {});
  return bridge.listen(event, (payload) => handler(payload as T));
}

/** What a store needs of the native half; the page-wide stores get `pageNative`, tests a mock. */
export interface Native {
  invoke<T>(cmd: string, args?: object): Promise<T>;
  listen<T>(event: string, handler: (payload: T) => void): Promise<() => void>;
}

export const pageNative: Native = { invoke, listen };

/** Wraps a bridge object (the shell's or a test's) as a `Native`. */
export function nativeOf(bridge: NativeBridge): Native {
  return {
    invoke: <T,>(cmd: string, args?: object) => bridge.invoke(cmd, args) as Promise<T>,
    listen: <T,>(event: string, handler: (payload: T) => void) =>
      bridge.listen(event, (payload) => handler(payload as T)),
  };
}
