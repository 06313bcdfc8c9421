import { useState } from "react";
import { openLink } from "./links";
import { noticeOf, useStore } from "./storeKit";
import { telemetryClient, telemetryPage, type TelemetryClient, type TelemetryStatus } from "./telemetry";

export function ConsentCard({
  onDecided,
  client = telemetryClient,
}: {
  onDecided?: (status: TelemetryStatus) => void;
  client?: TelemetryClient;
}) {
  // The window's shared status: an answer given in another window hides this card too.
  const status = useStore(client.statusStore);
  // The answer may be the first change over a damaged settings file: what was kept aside is said
  // in the card's place until dismissed.
  const [notice, setNotice] = useState<string | null>(null);
  // An answer the settings could not take (a full disk): the card says why and stays answerable.
  const [failure, setFailure] = useState<string | null>(null);

  if (notice) {
    return (
      <section className="consent" role="status" aria-label="Settings file kept aside">
        <p className="consent-body consent-notice">{notice}</p>
        <div className="consent-actions">
          <button type="button" className="btn" onClick={() => setNotice(null)}>
            Dismiss
          </button>
        </div>
      </section>
    );
  }
  if (!status || status.onboarded || status.source !== "app") return null;

  const decide = async (enabled: boolean) => {
    setFailure(null);
    const { status: next, error } = await client.sendTelemetryConsent(enabled);
    if (error !== null) {
      setFailure(error);
      return;
    }
    if (!next) return;
    setNotice(noticeOf(next));
    onDecided?.(next);
  };

  return (
    <section className="consent" aria-label="Anonymous telemetry">
      <h2 className="consent-title">Help improve TallyFox</h2>
      <p className="consent-body">
        Share anonymous usage statistics: which parts of the app get opened, how the Capacity Dock is used, and
        errors. The daily report includes the names of the models, tools, skills and MCP servers you use alongside
        the bucketed counts. Never your prompts, your code, or your project and file names.
      </p>
      <button type="button" className="consent-link" onClick={() => void openLink(telemetryPage).catch(() => {})}>
        What data we collect
      </button>
      {failure && (
        <p className="consent-body consent-error" role="alert">
          {failure}
        </p>
      )}
      <div className="consent-actions">
        <button type="button" className="btn" onClick={() => void decide(false)}>
          Decline
        </button>
        <button type="button" className="btn btn-prominent" onClick={() => void decide(true)}>
          Accept
        </button>
      </div>
    </section>
  );
}
