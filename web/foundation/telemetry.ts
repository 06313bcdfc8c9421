// Thin calls into the native telemetry; nothing here ever fails towards a view.
import { pageNative, type Native } from "./bridge";
import { errorText } from "./storeKit";

export interface TelemetryStatus {
  enabled: boolean;
  onboarded: boolean;
  source: "app" | "desktop";
  country: string | null;
  defaultEnabled: boolean;
}

export const telemetryPage = "https://tallyfox.dev/telemetry";

export function createTelemetryClient(native: Native) {
  const status = (cmd: string, args?: object) =>
    native.invoke<TelemetryStatus | null>(cmd, args).then(
      (reply) => reply ?? null,
      () => null,
    );
  return {
    trackEvent(name: string, props?: Record<string, unknown>): void {
      native.invoke("telemetry_track", { name, props: props ?? null }).catch(() => {});
    },
    fetchTelemetryStatus: () => status("telemetry_status"),
    setTelemetryEnabled: (enabled: boolean) => status("telemetry_set_enabled", { enabled }),
    /** The switch's save: the new status, or the native reason it was not stored. */
    changeTelemetryEnabled: (enabled: boolean): Promise<{ status: TelemetryStatus | null; error: string | null }> =>
      native.invoke<TelemetryStatus | null>("telemetry_set_enabled", { enabled }).then(
        (reply) => ({ status: reply ?? null, error: null }),
        (error: unknown) => ({ status: null, error: errorText(error) }),
      ),
    sendTelemetryConsent: (enabled: boolean) => status("telemetry_consent", { enabled }),
  };
}

export type TelemetryClient = ReturnType<typeof createTelemetryClient>;

export const telemetryClient = createTelemetryClient(pageNative);
export const { trackEvent, fetchTelemetryStatus, setTelemetryEnabled, sendTelemetryConsent } = telemetryClient;
