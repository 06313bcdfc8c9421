import { useEffect, useRef, useState } from "react";
import { WarningIcon } from "../../foundation/icons";
import { cliSetupState, versionWord, type CliStatus } from "../logic/queries";
import { AnimatedFlame, clipMessage } from "./Overlays";

export const cliInstallCommand = "npm install -g tallyfox";
const copiedMs = 1_500;
/** A failing tool's error (its error output, or what it printed for its version) is cut to what
 *  a reader takes in; the box wraps it and scrolls past a few lines. */
export const setupErrorChars = 400;

export function CliSetup({ status, checking, onCheckAgain }: { status: CliStatus; checking: boolean; onCheckAgain(): void }) {
  const state = cliSetupState(status);
  const outdated = state === "outdated";
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const copy = () => {
    navigator.clipboard.writeText(cliInstallCommand).then(
      () => {
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), copiedMs);
      },
      () => {},
    );
  };
  const checkAgain = (
    <button type="button" className="btn btn-prominent" disabled={checking} onClick={onCheckAgain}>
      {checking ? "Checking…" : "Check again"}
    </button>
  );
  if (state === "failing") {
    return (
      <section className="setup" data-setup="failing">
        <AnimatedFlame size={44} />
        <h2 className="setup-title">The TallyFox CLI isn't working</h2>
        <p className="setup-text">The tallyfox command line tool is on this machine, but it failed when asked for its version:</p>
        <pre className="setup-error">{clipMessage(status.error ?? "", setupErrorChars)}</pre>
        <p className="setup-note">Ran: {status.program ?? ""}</p>
        {checkAgain}
      </section>
    );
  }
  return (
    <section className="setup" data-setup={state}>
      <AnimatedFlame size={44} />
      <h2 className="setup-title">{outdated ? "Update the TallyFox CLI" : "Install the TallyFox CLI"}</h2>
      <p className="setup-text">
        {outdated
          ? `This app needs tallyfox ${status.min_version ?? ""} or newer; version ${status.version ? versionWord(status.version) : "unknown"} was found.`
          : "The tray app reads everything through the tallyfox command line tool, which is not installed on this machine yet."}
      </p>
      <div className="setup-command">
        <code>{cliInstallCommand}</code>
        <button type="button" className="btn" onClick={copy}>
          {copied ? "Copied" : "Copy"}
        </button>
      </div>
      <p className="setup-note">Requires Node.js 22 or newer. After installing, click Check again; no restart needed.</p>
      {checkAgain}
      {status.error && (
        <details className="setup-details">
          <summary>
            <WarningIcon size={11} filled={false} /> Details
          </summary>
          <pre>{clipMessage(status.error, setupErrorChars)}</pre>
          <div>Looked for: {status.program ?? ""}</div>
        </details>
      )}
    </section>
  );
}
