// Thin calls into the native telemetry, and the one status every window shows. Only an answer
// the user gave (the card, the switch) fails towards its view, with the native reason.
import { pageNative, type Native } from "./bridge";
import { errorText, Listeners, subscribeEvent, type EventSubscription, type Readable } from "./storeKit";

export interface TelemetryStatus {
  enabled: boolean;
  onboarded: boolean;
  source: "app" | "desktop";
  country: string | null;
  defaultEnabled: boolean;
  /** In the reply to a change only: what it kept aside of a damaged settings file. */
  notice?: string;
}

/** An answer's outcome: the new status, or the native reason it was not stored. */
export interface TelemetryAnswer {
  status: TelemetryStatus | null;
  error: string | null;
}

export const telemetryPage = "https://tallyfox.dev/telemetry";

export const telemetryChangedEvent = "tallyfox://telemetry-changed";

/** The status as this window knows it: null until read (or when it cannot be). */
export interface TelemetryStatusStore extends Readable<TelemetryStatus | null> {
  /** Reads the status again; answers what it read. */
  refresh(): Promise<TelemetryStatus | null>;
  /** A status a command of this window answered. */
  publish(status: TelemetryStatus): void;
}

// The answer can be given in another window (the popover's card, the settings' Privacy group):
// the native side tells every window, and a window read again whenever it gets the focus.
function createTelemetryStatusStore(native: Native, read: () => Promise<TelemetryStatus | null>): TelemetryStatusStore {
  let state: TelemetryStatus | null = null;
  let changes = 0; // a read that began before the last change does not overwrite it
  const listeners = new Listeners<TelemetryStatus | null>();
  let stops: Array<() => void> = [];

  function publish(status: TelemetryStatus): void {
    changes++;
    state = status;
    listeners.emit(state);
  }

  function refresh(): Promise<TelemetryStatus | null> {
    const at = changes;
    return read().then((status) => {
      if (status && at === changes) publish(status);
      return status;
    });
  }

  const onFocus = () => void refresh();

  function subscribe(listener: (s: TelemetryStatus | null) => void): () => void {
    const remove = listeners.add(listener);
    if (listeners.size === 1) {
      const event: EventSubscription = subscribeEvent<TelemetryStatus | null>(native, telemetryChangedEvent, (s) => {
        if (s && typeof s === "object") publish(s);
      });
      window.addEventListener("focus", onFocus);
      stops = [() => event.dispose(), () => window.removeEventListener("focus", onFocus)];
      void refresh();
    }
    return () => {
      remove();
      if (listeners.size === 0) {
        for (const stop of stops) stop();
        stops = [];
      }
    };
  }

  return { subscribe, getState: () => state, refresh, publish };
}

export function createTelemetryClient(native: Native) {
  const status = (cmd: string, args?: object) =>
    native.invoke<TelemetryStatus | null>(cmd, args).then(
      (reply) => reply ?? null,
      () => null,
    );
  const statusStore = createTelemetryStatusStore(native, () => status("telemetry_status"));
  // The notice is for the view that made the change; the shared status goes without it.
  const published = (reply: TelemetryStatus | null) => {
    if (reply) {
      const { notice: _notice, ...status } = reply;
      statusStore.publish(status);
    }
    return reply;
  };
  // An answer the settings file could not take: its view says why, and the user can answer again.
  const answer = (cmd: string, enabled: boolean): Promise<TelemetryAnswer> =>
    native.invoke<TelemetryStatus | null>(cmd, { enabled }).then(
      (reply) => ({ status: published(reply ?? null), error: null }),
      (error: unknown) => ({ status: null, error: errorText(error) }),
    );
  return {
    trackEvent(name: string, props?: Record<string, unknown>): void {
      native.invoke("telemetry_track", { name, props: props ?? null }).catch(() => {});
    },
    /** The status every view of this window shows. */
    statusStore,
    fetchTelemetryStatus: () => statusStore.refresh(),
    setTelemetryEnabled: (enabled: boolean) => status("telemetry_set_enabled", { enabled }).then(published),
    /** The switch's save. */
    changeTelemetryEnabled: (enabled: boolean) => answer("telemetry_set_enabled", enabled),
    /** The consent card's answer. */
    sendTelemetryConsent: (enabled: boolean) => answer("telemetry_consent", enabled),
  };
}

export type TelemetryClient = ReturnType<typeof createTelemetryClient>;

export const telemetryClient = createTelemetryClient(pageNative);
export const { trackEvent, fetchTelemetryStatus, setTelemetryEnabled, sendTelemetryConsent } = telemetryClient;
