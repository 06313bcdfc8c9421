// The page's copy of the active translation catalog. An English text is its own key and its
// own fallback. The native side picks the language; the page reloads the catalog on every
// settings change and whenever a window is shown, since the language can also change through
// config.json or the system without a settings event.
import { useMemo } from "react";
import { pageNative, type Native } from "./bridge";
import { Listeners, subscribeEvent, useStore, type EventSubscription } from "./storeKit";

export type Catalog = Readonly<Record<string, string>>;

export interface CatalogClient {
  loadCatalog(): Promise<void>;
  subscribeCatalog(listener: () => void): () => void;
  translateText(english: string): string;
  formatTranslated(key: string, args: ReadonlyArray<string | number>): Promise<string>;
  /** Completed newest loads so far; views redraw when it moves. */
  version(): number;
}

const reloadEvents = ["tallyfox://settings-changed", "tallyfox://shown"] as const;

export function createCatalogClient(native: Native, page: Document | null = globalThis.document ?? null): CatalogClient {
  let catalog: Catalog = {};
  let generation = 0;
  let completed = 0;
  const listeners = new Listeners<void>();
  let subscriptions: EventSubscription[] = [];

  const onVisible = () => {
    if (page?.visibilityState === "visible") void loadCatalog();
  };

  async function loadCatalog(): Promise<void> {
    const mine = ++generation;
    let next: Catalog;
    try {
      const reply = await native.invoke<Record<string, unknown> | null>("i18n_catalog");
      next = sanitize(reply);
    } catch {
      next = {};
    }
    if (mine !== generation) return;
    catalog = next;
    completed++;
    listeners.emit();
  }

  function subscribeCatalog(listener: () => void): () => void {
    const remove = listeners.add(listener);
    if (listeners.size === 1) {
      void loadCatalog();
      subscriptions = reloadEvents.map((event) => subscribeEvent(native, event, () => void loadCatalog()));
      page?.addEventListener("visibilitychange", onVisible);
    }
    return () => {
      remove();
      if (listeners.size === 0) {
        for (const s of subscriptions) s.dispose();
        subscriptions = [];
        page?.removeEventListener("visibilitychange", onVisible);
      }
    };
  }

  return {
    loadCatalog,
    subscribeCatalog,
    translateText: (english) => {
      const value = catalog[english];
      return typeof value === "string" ? value : english;
    },
    formatTranslated: (key, args) => native.invoke<string>("i18n_format", { key, args: [...args] }),
    version: () => completed,
  };
}

// Only text values count as translations; anything else falls back to English.
function sanitize(reply: unknown): Catalog {
  if (!reply || typeof reply !== "object" || Array.isArray(reply)) return {};
  const out: Record<string, string> = {};
  for (const [key, value] of Object.entries(reply)) if (typeof value === "string") out[key] = value;
  return out;
}

export const catalogClient = createCatalogClient(pageNative);
export const loadCatalog = () => catalogClient.loadCatalog();
export const subscribeCatalog = (listener: () => void) => catalogClient.subscribeCatalog(listener);
export const translateText = (english: string) => catalogClient.translateText(english);
export const formatTranslated = (key: string, args: ReadonlyArray<string | number>) =>
  catalogClient.formatTranslated(key, args);

/** Redraws the view after each completed catalog load; returns a counter that changes then. */
export function useCatalog(client: CatalogClient = catalogClient): number {
  const readable = useMemo(
    () => ({ subscribe: (l: (v: number) => void) => client.subscribeCatalog(() => l(client.version())), getState: client.version }),
    [client],
  );
  return useStore(readable);
}
