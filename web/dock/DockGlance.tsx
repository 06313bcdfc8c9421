// The glance card inside the bubble: who, how current, live sessions, today, quota windows.
import type { CSSProperties } from "react";
import { defaultCurrency, formatCostGrouped } from "../foundation/format";
import { providerColor } from "../foundation/providerColor";
import { ProviderLogo } from "../foundation/providerLogos";
import { clampPercent, formatResetIn, shortenWindowLabel, type QuotaState } from "../foundation/quotaStore";
import type { Glance, LiveSession } from "./feeds";
import {
  cardTitle, connectionLines, connectLabel, contextFraction, contextLeft, formatTokensShort, glanceFooterLines,
  groupDigits, isIdleSession, pillsHeight, rowSessions, runningText, sessionSubtitle, sessionTitle, shownWindows,
  type CardConnection,
} from "./glance";
import { fractionSeverity, ringColors, type GlanceMetrics } from "./metrics";
import { baseIdOf, isProfileRow, type DockRow } from "./rows";
import { gaugeFillClip } from "./shapes";

export function GaugeText({ label, fraction, lineHeight }: { label: string; fraction: number; lineHeight: number }) {
  const color = ringColors[fractionSeverity(fraction)];
  return (
    <span className="gauge-text" style={{ lineHeight: `${lineHeight}px` }}>
      <span className="gauge-text-base">{label}</span>
      <span className="gauge-text-fill" style={{ color, clipPath: gaugeFillClip(fraction, lineHeight) }} aria-hidden="true">
        {label}
      </span>
    </span>
  );
}

export function SessionPill({ session, now, metrics }: { session: LiveSession; now: number; metrics: GlanceMetrics }) {
  const fraction = contextFraction(session);
  const tint = fraction === null ? null : ringColors[fractionSeverity(fraction)];
  const style: CSSProperties = { opacity: isIdleSession(session) ? 0.55 : 1 };
  if (tint !== null && fraction !== null) {
    const at = `${(fraction * 100).toFixed(2)}%`;
    style.backgroundImage = `linear-gradient(90deg, ${tint}24 0, ${tint}24 calc(${at} - ${metrics.pillFade}px), transparent ${at})`;
  }
  return (
    <li className="session-pill" style={style}>
      <span className="session-text">
        <span className="session-title">{sessionTitle(session)}</span>
        <span className="session-sub">{sessionSubtitle(session, now)}</span>
      </span>
      {fraction !== null ? (
        <span className="session-gauge">
          <GaugeText label={`${Math.round(fraction * 100)}%`} fraction={fraction} lineHeight={metrics.pillTitleLine} />
          <span className="session-left">{`${formatTokensShort(contextLeft(session))} left`}</span>
        </span>
      ) : null}
    </li>
  );
}

export interface GlanceProps {
  row: DockRow;
  connection: CardConnection;
  quota: QuotaState;
  glance: Glance;
  budget: number | null;
  metrics: GlanceMetrics;
  glyphSize: number;
  now: number;
  onConnect(section: string): void;
}

export function DockGlance({ row, connection, quota, glance, budget, metrics, glyphSize, now, onConnect }: GlanceProps) {
  const baseId = baseIdOf(row);
  const lines = connectionLines(connection, row, quota);
  const sessions = glance.liveSessions ? rowSessions(glance.liveSessions.sessions, row) : null;
  const today = isProfileRow(row) ? row.today : (row.today ?? glance.today ?? undefined);
  const offline = connection === "disconnected" || connection === "terminalFailure";
  const windows = shownWindows(row.windows);
  const footer = glanceFooterLines(row, quota.fetchedAt, now);
  return (
    <div className="dock-glance">
      <header className="glance-head">
        <ProviderLogo id={baseId} size={glyphSize} />
        <span className="glance-name">{cardTitle(row)}</span>
        {row.plan ? <span className="glance-plan">{row.plan}</span> : null}
      </header>
      {lines.length > 0 ? (
        <section className={`glance-conn is-${connection}`}>
          {lines.map((line, i) => (
            <p key={i} className={i === 0 ? "glance-conn-title" : "glance-conn-line"}>
              {line}
            </p>
          ))}
        </section>
      ) : null}
      {sessions !== null ? (
        <section className="glance-sessions">
          <div className="glance-caption">
            <span>Sessions</span>
            <span>{runningText(sessions.length)}</span>
          </div>
          <ul className="session-list" style={{ maxHeight: pillsHeight(sessions.length, metrics.pillHeight, metrics.pillGap) }}>
            {sessions.map((s) => (
              <SessionPill key={s.id} session={s} now={now} metrics={metrics} />
            ))}
          </ul>
        </section>
      ) : null}
      {today ? (
        <section className="glance-today">
          <div className="glance-caption">
            <span>Today</span>
          </div>
          <div className="today-row">
            <span className="today-cost">
              {formatCostGrouped(today.cost, defaultCurrency)} <span className="today-burned">burned</span>
            </span>
            <span className="today-tokens">
              <span>{`↓ ${formatTokensShort(today.inputTokens)}`}</span>
              <span>{`↑ ${formatTokensShort(today.outputTokens)}`}</span>
              <span className="today-calls">{`${groupDigits(today.calls)} calls`}</span>
            </span>
          </div>
        </section>
      ) : null}
      {!offline ? (
        <section className={`glance-windows${footer.length > 0 ? " has-rule" : ""}`}>
          {windows.length === 0 ? (
            <p className="glance-budget">
              {budget !== null && budget > 0 && today
                ? `today ${formatCostGrouped(today.cost, defaultCurrency)} of ${formatCostGrouped(budget, defaultCurrency)}`
                : "no budget set"}
            </p>
          ) : (
            <div className={`window-list${windows.length === 1 ? " is-single" : ""}`}>
              {windows.map((w, i) => {
                const pct = Number.isFinite(w.usedPct) ? clampPercent(w.usedPct) : null;
                return (
                  <div key={i} className="window-cell">
                    {pct === null ? (
                      <span className="window-empty">--</span>
                    ) : (
                      <GaugeText label={`${pct}%`} fraction={pct / 100} lineHeight={metrics.windowPercent} />
                    )}
                    <span className="window-label">{shortenWindowLabel(w.label)}</span>
                    <span className="window-reset">{formatResetIn(w.resetsAt, now)}</span>
                  </div>
                );
              })}
            </div>
          )}
        </section>
      ) : null}
      {footer.length > 0 ? (
        <footer className="glance-footer">
          {footer.map((line) => (
            <p key={line}>{line}</p>
          ))}
        </footer>
      ) : null}
      {!row.available && connection !== "loading" ? (
        <button type="button" className="glance-connect" style={{ background: providerColor(baseId) }} onClick={() => onConnect(baseId)}>
          {connectLabel(row)}
        </button>
      ) : null}
    </div>
  );
}
