// A stand-in for the bridge the native shell injects, for tests only.
import type { NativeBridge } from "./bridge";

export interface Call {
  cmd: string;
  args: object | undefined;
  /** The view that was in the document when the call was made, if any. */
  viewAtCall: string | null;
}

export interface FakeBridge extends NativeBridge {
  readonly calls: Call[];
  /** Delivers an event to every current listener, as the shell would. */
  emit(event: string, payload: unknown): void;
}

type Answer = (cmd: string, args: object | undefined) => Promise<unknown>;

export function installFakeBridge(
  options: { label?: string; answer?: Answer } = {},
): FakeBridge {
  const answer = options.answer ?? (() => Promise.resolve(null));
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const calls: Call[] = [];
  const fake: FakeBridge = {
    label: options.label ?? "popover",
    calls,
    invoke(cmd, args) {
      const view = document.querySelector("[data-view]")?.getAttribute("data-view") ?? null;
      calls.push({ cmd, args, viewAtCall: view });
      return answer(cmd, args);
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      // Wrapped so a handler listened twice counts twice, like separate native subscriptions.
      const entry = (payload: unknown) => handler(payload);
      set.add(entry);
      return Promise.resolve(() => void set.delete(entry));
    },
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    },
  };
  // Like the shell's: frozen and not enumerable, but removable between tests.
  Object.defineProperty(window, "__tallyfoxBridge", {
    value: Object.freeze(fake),
    enumerable: false,
    configurable: true,
  });
  return fake;
}

export function removeBridge(): void {
  delete window.__tallyfoxBridge;
}
