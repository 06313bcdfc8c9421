import "./frame.css";
import { useEffect, useId, useState } from "react";
import { flamePath, CloseIcon, WarningIcon, InboxIcon } from "../../foundation/icons";
import { openLink, projectLinks } from "../../foundation/links";
import { platformStore } from "../../foundation/platform";
import { readStored, writeStored } from "../../foundation/storage";
import { translateText, useCatalog } from "../../foundation/i18n";
import { periodLongNames, watchedSources } from "../logic/tabs";

export function AnimatedFlame({ size = 64 }: { size?: number }) {
  const id = useId().replace(/:/g, "");
  return (
    <div className="flame" style={{ width: size, height: size }} aria-hidden="true">
      <svg viewBox="0 0 16 16" width={size} height={size} className="flame-glow">
        <path d={flamePath} />
      </svg>
      <svg viewBox="0 0 16 16" width={size} height={size} className="flame-outline">
        <path d={flamePath} />
      </svg>
      <svg viewBox="0 0 16 16" width={size} height={size} className="flame-fill">
        <defs>
          <linearGradient id={`g${id}`} x1="0" y1="1" x2="0" y2="0">
            <stop offset="0%" stopColor="#F0A070" />
            <stop offset="33.33%" stopColor="#E8774A" />
            <stop offset="66.66%" stopColor="#C9521D" />
            <stop offset="100%" stopColor="#8B3E13" />
          </linearGradient>
          <clipPath id={`c${id}`}>
            <rect className="flame-level" x="0" y="0" width="16" height="16" />
          </clipPath>
        </defs>
        <path d={flamePath} fill={`url(#g${id})`} clipPath={`url(#c${id})`} />
      </svg>
    </div>
  );
}

export const stillWorkingText = "The TallyFox CLI is still working. A long history can take a few minutes.";

export function LoadingOverlay({ periodLabel, stillWorking = false }: { periodLabel: string; stillWorking?: boolean }) {
  return (
    <div className="overlay" role="status" aria-live="polite">
      <AnimatedFlame />
      <div className="overlay-text">Loading {periodLabel}…</div>
      {stillWorking && <div className="overlay-note">{stillWorkingText}</div>}
    </div>
  );
}

const maxMessage = 240;

export function clipMessage(message: string, max = maxMessage): string {
  const t = message.trim();
  return t.length > max ? `${t.slice(0, max)}…` : t;
}

export function FetchErrorOverlay({ message, periodLabel, onRetry }: { message: string; periodLabel: string; onRetry(): void }) {
  return (
    <div className="overlay" role="alert">
      <div className="overlay-box">
        <WarningIcon size={28} filled={false} className="accent-ink" />
        <div className="overlay-title">Couldn't load {periodLabel}</div>
        <div className="overlay-message">{clipMessage(message)}</div>
        <button type="button" className="btn btn-prominent" onClick={onRetry}>
          Retry
        </button>
      </div>
    </div>
  );
}

export const toastMs = 8_000;

/** A note above the footer: an error (role alert) or a plain notice (role status). It sits in the
 *  page's flow above the footer, so it never covers a control. */
export function ErrorToast({ message, onDismiss, tone = "error" }: { message: string; onDismiss(): void; tone?: "error" | "notice" }) {
  useEffect(() => {
    const t = setTimeout(onDismiss, toastMs);
    return () => clearTimeout(t);
    // a new text starts the time again
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [message]);
  return (
    <div className={`toast toast-${tone}`} role={tone === "error" ? "alert" : "status"}>
      <span className="toast-text">{message}</span>
      <button type="button" className="btn-icon toast-close" aria-label="Dismiss" onClick={onDismiss}>
        <CloseIcon size={11} />
      </button>
    </div>
  );
}

export function EmptyProvider({ label, period }: { label: string; period: string }) {
  return (
    <div className="empty-provider">
      <InboxIcon size={22} />
      <div>
        No {label} data for {periodLongNames[period] ?? period}
      </div>
    </div>
  );
}

export function NoData({ onRefresh }: { onRefresh(): void }) {
  return (
    <div className="nodata">
      <div className="nodata-title">No session data yet</div>
      <p>
        TallyFox reads local session logs written by your AI coding tools. None of the supported tools have recorded a session on
        this machine yet.
      </p>
      <div className="nodata-sub">Watched locations</div>
      <ul className="nodata-list">
        {watchedSources.map((s) => (
          <li key={s.id}>
            <code>{s.path}</code>
            <span>{s.tool}</span>
          </li>
        ))}
      </ul>
      <p>Run one of those tools for a session, then refresh.</p>
      <button type="button" className="btn btn-prominent" onClick={onRefresh}>
        Refresh now
      </button>
    </div>
  );
}

const nudgeFromOpens = 3;

function nudgeDue(): boolean {
  if (readStored("starNudgeDone") === "true" || readStored("starBannerDismissed") === "true") return false;
  const opens = Number(readStored("starNudgeOpens"));
  return Number.isFinite(opens) && opens >= nudgeFromOpens;
}

/** Counts an opening of the popover; the nudge reads the count. */
export function countPopoverOpen(): void {
  const opens = Number(readStored("starNudgeOpens"));
  writeStored("starNudgeOpens", String((Number.isFinite(opens) ? opens : 0) + 1));
}

export function StarNudge({ opens }: { opens: number }) {
  useCatalog();
  const [due, setDue] = useState(nudgeDue);
  useEffect(() => setDue(nudgeDue()), [opens]);
  if (!due) return null;
  const dismiss = () => {
    writeStored("starNudgeDone", "true");
    setDue(false);
  };
  const title = translateText("Enjoying TallyFox?");
  return (
    <section className="nudge" aria-label={title}>
      <div className="nudge-title">{title}</div>
      <div className="nudge-body">
        {translateText("If it has been helping you, a star on GitHub would mean a lot. It keeps the project free and open.")}
      </div>
      <div className="nudge-actions">
        <button type="button" className="btn" onClick={dismiss}>
          {translateText("Not now")}
        </button>
        <button
          type="button"
          className="btn btn-prominent"
          onClick={() => {
            // The repository under the build's one home; unknown only if the native side never answered.
            const repository = projectLinks(platformStore.getState().homeUrl)?.repository;
            if (repository) void openLink(repository).catch(() => {});
            dismiss();
          }}
        >
          {translateText("Star on GitHub")}
        </button>
      </div>
    </section>
  );
}
