// The dock's preferences (windows-dock.json) as the views hold them: read whole, changed through
// patches, followed through "tallyfox://dock-settings-changed". Shared by the dock view and the
// settings window's Capacity Dock group.
import { pageNative, type Native } from "../foundation/bridge";
import { errorText, noticeOf, subscribeEvent } from "../foundation/storeKit";

export type DockTheme = "graphite" | "glass";
export type GaugeShape = "circle" | "squircle";
export type DetailTheme = "match" | "graphite" | "glass";
export type ClaudeProfileMode = "combined" | "separate";

export interface DockPrefs {
  enabled: boolean;
  preferred: string | null;
  scale: number;
  theme: DockTheme;
  gaugeShape: GaugeShape;
  detailTheme: DetailTheme;
  providers: string[];
  manualSelection: boolean;
  keepExpanded: boolean;
  claudeProfiles: ClaudeProfileMode;
}

export type DockPrefsPatch = Partial<{ [K in keyof DockPrefs]: DockPrefs[K] | null }>;

export interface Choice<T extends string> {
  id: T;
  label: string;
}

export const dockScaleLimits = Object.freeze({ min: 0.6, max: 1.2, step: 0.05, maxProviders: 5 });

export const defaultDockPrefs: DockPrefs = Object.freeze({
  enabled: false,
  preferred: null,
  scale: dockScaleLimits.min,
  theme: "graphite",
  gaugeShape: "circle",
  detailTheme: "match",
  providers: [],
  manualSelection: false,
  keepExpanded: false,
  claudeProfiles: "combined",
} satisfies DockPrefs) as DockPrefs;

export const dockThemes: readonly Choice<DockTheme>[] = [
  { id: "graphite", label: "Graphite" },
  { id: "glass", label: "Glass" },
];

export const gaugeShapes: readonly Choice<GaugeShape>[] = [
  { id: "circle", label: "Circle" },
  { id: "squircle", label: "Squircle" },
];

export const detailThemes: readonly Choice<DetailTheme>[] = [
  { id: "match", label: "Match dock" },
  { id: "graphite", label: "Graphite" },
  { id: "glass", label: "Glass" },
];

export const claudeProfileModes: readonly Choice<ClaudeProfileMode>[] = [
  { id: "combined", label: "Combined" },
  { id: "separate", label: "Separate rings" },
];

export function normalizeDockPrefs(raw: unknown): DockPrefs {
  const doc = (raw && typeof raw === "object" && !Array.isArray(raw) ? raw : {}) as Record<string, unknown>;
  const scale = doc["scale"];
  const theme = doc["theme"];
  const detail = doc["detailTheme"];
  const providers = doc["providers"];
  return {
    enabled: doc["enabled"] === true,
    preferred: typeof doc["preferred"] === "string" ? doc["preferred"] : null,
    scale:
      typeof scale === "number" && Number.isFinite(scale)
        ? Math.min(dockScaleLimits.max, Math.max(dockScaleLimits.min, scale))
        : defaultDockPrefs.scale,
    // "acrylic" is what older builds called the glass surface.
    theme: theme === "glass" || theme === "acrylic" ? "glass" : "graphite",
    gaugeShape: doc["gaugeShape"] === "squircle" ? "squircle" : "circle",
    detailTheme: detail === "graphite" || detail === "glass" ? detail : "match",
    providers: Array.isArray(providers) ? providers.filter((p): p is string => typeof p === "string") : [],
    manualSelection: doc["manualSelection"] === true,
    keepExpanded: doc["keepExpanded"] === true,
    claudeProfiles: doc["claudeProfiles"] === "separate" ? "separate" : "combined",
  };
}

/** The switches to show: known ids that are in the dock's list or connected, in known order. */
export function dockToggleCandidates(
  knownIds: readonly string[],
  list: readonly string[],
  isConnected: (id: string) => boolean,
): string[] {
  return knownIds.filter((id) => list.includes(id) || isConnected(id));
}

/** The last connected provider of the dock's list stays on, so the rail always has a ring to show. */
export function canSwitchOffProvider(id: string, list: readonly string[], isConnected: (id: string) => boolean): boolean {
  if (!list.includes(id) || !isConnected(id)) return true;
  return list.some((other) => other !== id && isConnected(other));
}

/**
 * What a save left: the preferences as stored, and what to say where the user acted: the native
 * reason when the patch was refused, or the notice of a damaged file kept aside. `refused`: nothing
 * was written, and `prefs` is the file as it is.
 */
export interface DockPrefsSave {
  prefs: DockPrefs;
  message: string | null;
  refused: boolean;
}

/**
 * `unasked`: a write the user did not ask for (the dock's automatic provider list); the native side
 * refuses it over a damaged file, which it leaves as it is for the user's own next change.
 */
export interface DockPrefsWrite {
  unasked?: boolean;
}

export interface DockPrefsClient {
  loadDockPrefs(): Promise<DockPrefs>;
  patchDockPrefs(patch: DockPrefsPatch, write?: DockPrefsWrite): Promise<DockPrefs>;
  saveDockPrefs(patch: DockPrefsPatch, write?: DockPrefsWrite): Promise<DockPrefsSave>;
  onDockPrefsChanged(listener: (prefs: DockPrefs) => void): () => void;
}

/**
 * `notify`: the view has no room for a notice (the dock), so the native side says a kept copy or a
 * refusal of the user's change in a desktop notification.
 */
export interface DockPrefsClientOptions {
  notify?: boolean;
}

export function createDockPrefsClient(native: Native, options: DockPrefsClientOptions = {}): DockPrefsClient {
  // One write in flight; patches made meanwhile gather in one waiting write that all of them share.
  // The gathered write is the user's as soon as one of its patches is.
  let inFlight: Promise<unknown> | null = null;
  let waiting: { patch: DockPrefsPatch; unasked: boolean; result: Promise<DockPrefsSave> } | null = null;

  function loadDockPrefs(): Promise<DockPrefs> {
    return native.invoke<unknown>("dock_prefs").then(normalizeDockPrefs, () => ({ ...defaultDockPrefs, providers: [] }));
  }

  // A refused patch answers the file as it is, so the views go back to what is stored.
  function send(patch: DockPrefsPatch, unasked: boolean): Promise<DockPrefsSave> {
    const args: Record<string, unknown> = { patch };
    if (unasked) args["unasked"] = true;
    if (options.notify) args["notify"] = true;
    const result = native.invoke<unknown>("set_dock_prefs", args).then(
      (reply): DockPrefsSave => ({ prefs: normalizeDockPrefs(reply), message: noticeOf(reply), refused: false }),
      (error: unknown) =>
        loadDockPrefs().then((prefs): DockPrefsSave => ({ prefs, message: errorText(error), refused: true })),
    );
    inFlight = result;
    void result.then(() => {
      if (inFlight === result) inFlight = null;
    });
    return result;
  }

  function saveDockPrefs(patch: DockPrefsPatch, write: DockPrefsWrite = {}): Promise<DockPrefsSave> {
    const unasked = write.unasked === true;
    if (!inFlight) return send(patch, unasked);
    if (waiting) {
      Object.assign(waiting.patch, patch);
      waiting.unasked = waiting.unasked && unasked;
      return waiting.result;
    }
    const entry = {
      patch: { ...patch } as DockPrefsPatch,
      unasked,
      result: Promise.resolve({ prefs: defaultDockPrefs, message: null, refused: false } as DockPrefsSave),
    };
    entry.result = inFlight.then(() => {
      waiting = null;
      return send(entry.patch, entry.unasked);
    });
    waiting = entry;
    return entry.result;
  }

  const patchDockPrefs = (patch: DockPrefsPatch, write?: DockPrefsWrite) =>
    saveDockPrefs(patch, write).then((saved) => saved.prefs);

  function onDockPrefsChanged(listener: (prefs: DockPrefs) => void): () => void {
    const sub = subscribeEvent<unknown>(native, "tallyfox://dock-settings-changed", (payload) =>
      listener(normalizeDockPrefs(payload)),
    );
    return () => sub.dispose();
  }

  return { loadDockPrefs, patchDockPrefs, saveDockPrefs, onDockPrefsChanged };
}

const pageClient = createDockPrefsClient(pageNative);
export const loadDockPrefs = () => pageClient.loadDockPrefs();
export const patchDockPrefs = (patch: DockPrefsPatch) => pageClient.patchDockPrefs(patch);
export const onDockPrefsChanged = (listener: (prefs: DockPrefs) => void) => pageClient.onDockPrefsChanged(listener);
