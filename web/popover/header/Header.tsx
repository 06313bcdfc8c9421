import { useEffect, useRef, useState } from "react";
import { accentPalette, type Accent } from "../../foundation/accents";
import { AlertCircleIcon, ArrowUpCircleIcon, CheckIcon, CopyIcon, DownloadIcon, OctagonIcon, WarningIcon } from "../../foundation/icons";
import { translateText, useCatalog } from "../../foundation/i18n";
import { quotaWarnings, type QuotaState } from "../../foundation/quotaStore";
import { trackEvent } from "../../foundation/telemetry";
import {
  cliStepMessage, showsUpdateBadge, updateActionFor, updateBadgeLabel, updateBadgeTooltip, updateStore, useUpdates,
} from "../../foundation/updateStore";
import { quotaWarningText, warningSeverity } from "../logic/tabs";
import "./header.css";

export interface HeaderProps {
  quota: QuotaState;
  showQuota: boolean;
  accent: Accent;
  onAccent(accent: Accent): void;
  animate: boolean;
}

export function Header({ quota, showQuota, accent, onAccent, animate }: HeaderProps) {
  return (
    <header className="header">
      <div className="header-top">
        <div className="brand-block">
          <div className={`brand${animate ? "" : " brand-paused"}`} aria-label="TallyFox">
            TallyFox
          </div>
          <div className="subhead">Your AI Bill, Itemized</div>
        </div>
        <span className="header-gap" />
        <div className="header-tools">
          <UpdateBadge />
          <AccentPicker accent={accent} onAccent={onAccent} />
        </div>
      </div>
      {showQuota && <QuotaWarning quota={quota} />}
    </header>
  );
}

function UpdateBadge() {
  useCatalog();
  const state = useUpdates();
  if (!showsUpdateBadge(state)) return null;
  const label = updateBadgeLabel(state);
  return (
    <button
      type="button"
      className="pill update-badge"
      title={updateBadgeTooltip(state)}
      aria-label={label}
      disabled={state.downloading || state.cliUpdate.running}
      onClick={() => {
        // The badge reads "Update Check Failed" and its tooltip offers a retry, so that is its click;
        // the About pane keeps the held status's action.
        const action = state.status?.failureStage === "check" ? "check" : updateActionFor(state);
        trackEvent("update_click", { action });
        // The popover has no room for a failed restart's text: the badge keeps offering the restart.
        updateStore.runUpdateAction(action, state.status).catch(() => {});
      }}
    >
      {state.status?.error ? <WarningIcon size={10} /> : <DownloadIcon size={10} />}
      {label}
    </button>
  );
}

function AccentPicker({ accent, onAccent }: { accent: Accent; onAccent(a: Accent): void }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="accent-picker">
      {open && (
        <div className="accent-row">
          {accentPalette.map((a) => (
            <button
              key={a.id}
              type="button"
              className="swatch"
              style={{ background: a.base }}
              aria-label={a.label}
              aria-pressed={a.id === accent.id}
              onClick={() => onAccent(a)}
            />
          ))}
        </div>
      )}
      <button
        type="button"
        className="accent-dot"
        style={{ background: accent.base }}
        aria-label="Change accent color"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      />
    </div>
  );
}

const severityIcons = {
  warning: <AlertCircleIcon size={12} />,
  critical: <WarningIcon size={12} filled={false} />,
  danger: <OctagonIcon size={12} />,
  normal: <AlertCircleIcon size={12} />,
};

export function QuotaWarning({ quota }: { quota: QuotaState }) {
  const warnings = quotaWarnings(quota);
  const severity = warningSeverity(warnings);
  if (!severity) return null;
  return (
    <div className={`quota-warning sev-${severity}`} role="status">
      {severityIcons[severity]}
      <span>{quotaWarningText(warnings)}</span>
    </div>
  );
}

const copiedMs = 1_500;

export function CliBanner() {
  useCatalog();
  const state = useUpdates();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const status = state.status;
  const message = cliStepMessage(state.cliUpdate, translateText, status?.cliUpdateCommand ?? "");
  if (!(status?.cliUpdateAvailable || state.cliUpdate.running || message?.failed)) return null;
  const command = message?.command ?? null;
  return (
    <div className="cli-banner">
      <ArrowUpCircleIcon size={12} />
      <span className="cli-banner-text">{message ? message.text : `CLI v${status?.latestCliVersion ?? ""} available`}</span>
      {command ? (
        <button
          type="button"
          className="btn cli-copy"
          title="Copy the update command to the clipboard"
          aria-label={`Copy ${command} to the clipboard`}
          onClick={() =>
            navigator.clipboard.writeText(command).then(
              () => {
                setCopied(true);
                if (timer.current) clearTimeout(timer.current);
                timer.current = setTimeout(() => setCopied(false), copiedMs);
              },
              () => {},
            )
          }
        >
          <code>{command}</code>
          {copied ? <CheckIcon size={10} /> : <CopyIcon size={10} />}
        </button>
      ) : !message ? (
        <button type="button" className="btn" disabled={state.cliUpdate.running} onClick={() => void updateStore.updateCli()}>
          {translateText("Update CLI")}
        </button>
      ) : null}
    </div>
  );
}
