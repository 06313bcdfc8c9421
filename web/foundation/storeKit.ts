// The two pieces every store is made of: an ordered listener list and an event subscription
// that can be ended before the native side has confirmed it.
import { useCallback, useSyncExternalStore } from "react";
import type { Native } from "./bridge";

export class Listeners<T> {
  private list: Array<(value: T) => void> = [];

  get size(): number {
    return this.list.length;
  }

  /** Appends; the returned removal drops every registration of that listener. */
  add(listener: (value: T) => void): () => void {
    this.list.push(listener);
    return () => {
      this.list = this.list.filter((l) => l !== listener);
    };
  }

  /** Calls every listener in the order of registration; one that throws does not stop the rest. */
  emit(value: T): void {
    for (const listener of [...this.list]) {
      try {
        listener(value);
      } catch (error) {
        console.error(error);
      }
    }
  }
}

export interface EventSubscription {
  dispose(): void;
  /** True once the native side listens, false when listening failed or the subscription was ended first. */
  readonly ready: Promise<boolean>;
}

/**
 * Listens to a native event. Ending it before the listen call finished stops listening as soon
 * as it does; payloads that arrive after the end are dropped.
 */
export function subscribeEvent<T>(native: Native, event: string, handler: (payload: T) => void): EventSubscription {
  let live = true;
  let unlisten: (() => void) | null = null;
  const ready = native
    .listen<T>(event, (payload) => {
      if (live) handler(payload);
    })
    .then(
      (stop) => {
        if (!live) {
          safely(stop);
          return false;
        }
        unlisten = stop;
        return true;
      },
      () => false,
    );
  return {
    ready,
    dispose() {
      if (!live) return;
      live = false;
      if (unlisten) safely(unlisten);
      unlisten = null;
    },
  };
}

function safely(fn: () => void): void {
  try {
    fn();
  } catch {
    // an unlisten that fails leaves nothing to clean up on our side
  }
}

/** A store as React sees it. */
export interface Readable<T> {
  subscribe(listener: (value: T) => void): () => void;
  getState(): T;
}

// The subscribe function must keep its identity across renders: a new one makes React
// resubscribe, and for a store that loads on its first listener that would load on every render.
export function useStore<T>(store: Readable<T>): T {
  const subscribe = useCallback((onChange: () => void) => store.subscribe(() => onChange()), [store]);
  return useSyncExternalStore(subscribe, store.getState);
}

/** Clock, timers and randomness, injected so tests can drive time. */
export interface Scheduler {
  now(): number;
  random(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

// Looked up at call time so fake timers installed after import still apply.
export const realScheduler: Scheduler = {
  now: () => Date.now(),
  random: () => Math.random(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
};

/** What a save's reply asks to be said where the user acted (a damaged file kept aside). */
export function noticeOf(reply: unknown): string | null {
  if (!reply || typeof reply !== "object" || Array.isArray(reply)) return null;
  const notice = (reply as Record<string, unknown>)["notice"];
  return typeof notice === "string" && notice !== "" ? notice : null;
}

/** The text of a rejection: the native side rejects with a string. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
