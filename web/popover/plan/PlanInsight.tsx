import { useCallback, useEffect, useState } from "react";
import { pageNative, type Native } from "../../foundation/bridge";
import { formatCountdown } from "../../foundation/dates";
import { formatCost, formatTokens, pluralize, type CurrencyInfo } from "../../foundation/format";
import { ArrowUpRightIcon, BulbIcon, ChevronRightIcon, NoKeyIcon, PendingUserIcon, WarningIcon } from "../../foundation/icons";
import { providerQuotaView, refreshQuota, shortenWindowLabel, type ProviderQuotaView, type QuotaState, type QuotaWindow } from "../../foundation/quotaStore";
import { errorText } from "../../foundation/storeKit";
import {
  claudeWindowLabels, claudeWindowProjection, earliestReset, planSubject, quotaWindowProjection, runsOutDate,
  type PlanUsageReply, type PlanWindow, type Projection,
} from "../logic/pace";
import { num, type UsagePayload } from "../logic/payload";
import "./plan.css";

export const planPollMs = 300_000;
// The savings badge turns dollars into tokens at this price per million.
const usdPerMillionTokens = 9;

export interface PlanInsightProps {
  payload: UsagePayload | null;
  currency: CurrencyInfo;
  provider: string;
  quota: QuotaState;
  onOpenTerminal(args: string[]): void;
  onConnectClaude(): void;
  native?: Native;
}

export function PlanInsight({ payload, currency, provider, quota, onOpenTerminal, onConnectClaude, native }: PlanInsightProps) {
  const subject = planSubject(quota, provider);
  if (subject === null) return null;
  if (subject === "claude" || subject.id === "claude") {
    const windows = providerQuotaView(quota, "claude")?.windows ?? [];
    return (
      <ClaudePlanPanel
        payload={payload}
        currency={currency}
        quotaWindows={windows}
        onOpenTerminal={onOpenTerminal}
        onConnectClaude={onConnectClaude}
        native={native}
      />
    );
  }
  return <ProviderPlanPanel summary={subject} />;
}

type PlanState =
  | { kind: "idle" }
  | { kind: "loading" }
  | { kind: "loaded"; usage: { tier: string; windows: PlanWindow[] } }
  | { kind: "no_credentials" }
  | { kind: "failed"; message: string };

export function ClaudePlanPanel({ payload, currency, quotaWindows, onOpenTerminal, onConnectClaude, native = pageNative }: {
  payload: UsagePayload | null;
  currency: CurrencyInfo;
  quotaWindows: QuotaWindow[];
  onOpenTerminal(args: string[]): void;
  onConnectClaude(): void;
  native?: Native;
}) {
  const [state, setState] = useState<PlanState>({ kind: "idle" });
  const [now, setNow] = useState(() => new Date());

  const load = useCallback(async () => {
    // A reload keeps the loaded plan on screen.
    setState((s) => (s.kind === "loaded" ? s : { kind: "loading" }));
    try {
      const reply = await native.invoke<PlanUsageReply>("plan_usage");
      if (reply.state === "ok") {
        const ok = reply as { tier: string; windows: PlanWindow[] };
        setState({ kind: "loaded", usage: { tier: ok.tier ?? "", windows: Array.isArray(ok.windows) ? ok.windows : [] } });
      } else if (reply.state === "no_credentials") setState({ kind: "no_credentials" });
      else setState({ kind: "failed", message: String((reply as { message?: string }).message ?? "") });
    } catch (error) {
      setState({ kind: "failed", message: errorText(error) });
    }
    setNow(new Date());
  }, [native]);

  useEffect(() => {
    void load();
    const t = setInterval(() => void load(), planPollMs);
    return () => clearInterval(t);
  }, [load]);

  if (state.kind === "idle" || state.kind === "loading") {
    return (
      <div className="plan-state">
        <PendingUserIcon size={20} />
        <div className="plan-title muted">Loading your plan...</div>
        <div className="plan-note">Reading Claude Code credentials from this machine.</div>
      </div>
    );
  }
  if (state.kind === "no_credentials") {
    return (
      <div className="plan-state">
        <NoKeyIcon size={20} />
        <div className="plan-title">No Claude subscription connected</div>
        <div className="plan-note">Click Connect to sign in with Claude in a terminal, then return here.</div>
        <div className="plan-actions">
          <button type="button" className="btn btn-prominent" onClick={onConnectClaude}>
            Connect Claude
          </button>
          <button type="button" className="btn" onClick={() => void load()}>
            Retry
          </button>
        </div>
      </div>
    );
  }
  if (state.kind === "failed") {
    return (
      <div className="plan-state">
        <WarningIcon size={20} filled={false} className="accent-ink" />
        <div className="plan-title">Couldn't load plan data</div>
        <div className="plan-message">{state.message}</div>
        <div className="plan-actions">
          <button type="button" className="btn btn-prominent" onClick={onConnectClaude}>
            Reconnect Claude
          </button>
          <button type="button" className="btn" onClick={() => void load()}>
            Retry
          </button>
        </div>
      </div>
    );
  }
  const { tier, windows } = state.usage;
  const earliest = earliestReset(windows.map((w) => w.resets_at));
  const findings = num(payload?.optimize?.findingCount);
  const savings = num(payload?.optimize?.savingsUSD);
  return (
    <div className="plan">
      <div className="plan-head">
        <span className="plan-tier">{tier}</span>
        {earliest && <span className="muted">Resets {formatCountdown(earliest, now)}</span>}
      </div>
      {windows.map((w) => (
        <UtilizationRow
          key={w.key}
          label={w.label}
          percent={w.percent}
          projection={claudeWindowProjection(w, now)}
          forecast={quotaWindows.find((q) => q.label === claudeWindowLabels[w.key])}
          now={now}
        />
      ))}
      {findings > 0 && savings > 0 && (
        <button type="button" className="savings-badge" onClick={() => onOpenTerminal(["optimize"])}>
          <BulbIcon size={12} />
          Save ~{formatCost(savings, currency)} / ~{formatTokens((savings / usdPerMillionTokens) * 1_000_000)} tokens · {pluralize(findings, "finding")}
          <ChevronRightIcon size={10} />
        </button>
      )}
    </div>
  );
}

export function ProviderPlanPanel({ summary }: { summary: ProviderQuotaView }) {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const t = setInterval(() => setNow(new Date()), planPollMs);
    return () => clearInterval(t);
  }, []);
  const retry = () => {
    setNow(new Date());
    void refreshQuota().catch(() => {});
  };
  const name = summary.name;
  if (summary.connection === "disconnected") {
    return (
      <div className="plan-state">
        <NoKeyIcon size={20} />
        <div className="plan-title">No {name} credentials found</div>
        <div className="plan-note">Sign in with the {name} CLI first. Then click Try Again.</div>
        <button type="button" className="btn btn-prominent" onClick={retry}>
          Try Again
        </button>
      </div>
    );
  }
  if (summary.connection === "terminalFailure") {
    return (
      <div className="plan-state">
        <WarningIcon size={20} filled={false} className="accent-ink" />
        <div className="plan-title">Reconnect {name}</div>
        <div className="plan-message">{summary.reason ?? `Your ${name} session has expired. Sign in again in your terminal, then click Reconnect.`}</div>
        <button type="button" className="btn btn-prominent" onClick={retry}>
          Reconnect
        </button>
      </div>
    );
  }
  if (summary.windows.length === 0) {
    return (
      <div className="plan-state">
        <PendingUserIcon size={20} />
        <div className="plan-title muted">Reading {name} credentials...</div>
      </div>
    );
  }
  const earliest = earliestReset(summary.windows.map((w) => w.resetsAt));
  return (
    <div className="plan">
      <div className="plan-head">
        <span className="plan-tier">{summary.planLabel ?? name}</span>
        {earliest && <span className="muted">Resets {formatCountdown(earliest, now)}</span>}
      </div>
      {summary.windows.map((w, i) => (
        <UtilizationRow
          key={`${w.label}-${i}`}
          label={`${shortenWindowLabel(w.label)} window`}
          percent={w.usedPct}
          projection={quotaWindowProjection(w.label, w.usedPct, w.resetsAt, now)}
          forecast={w}
          now={now}
        />
      ))}
      {summary.connection === "transientFailure" && <div className="plan-note">{name} temporarily unreachable. Retrying.</div>}
      {summary.connection === "stale" && <div className="plan-note">Showing the last reading.</div>}
    </div>
  );
}

export function UtilizationRow({ label, percent, projection, forecast, now }: {
  label: string;
  percent: number;
  projection: Projection | null;
  forecast?: QuotaWindow;
  now: Date;
}) {
  const shown = Math.min(100, Math.max(0, num(percent)));
  const marker = projection ? Math.min(100, Math.max(0, projection.percent)) : null;
  const runsOut = runsOutDate(forecast);
  const warn = !!projection && (projection.willOverflow || runsOut !== null);
  let caption: string | null = null;
  if (projection) {
    const p = Math.round(projection.percent);
    if (projection.source === "historical") caption = `Based on last cycle: ${p}%`;
    else if (runsOut) caption = `On pace: ${p}% at reset · hits 100% ${formatCountdown(runsOut, now)}`;
    else if (forecast?.lastsUntilReset) caption = `On pace: ${p}% at reset · lasts until reset`;
    else caption = `On pace: ${p}% at reset`;
  }
  return (
    <div className="util">
      <div className="util-head">
        <span>{label}</span>
        <span className="mono accent-ink">{Math.round(shown)}%</span>
      </div>
      <div className="util-track">
        <div className="util-fill" style={{ width: `${shown}%` }} />
        {marker !== null && <div className="util-marker" style={{ left: `${marker}%` }} />}
      </div>
      {caption && (
        <div className={`util-caption${warn ? " util-warn" : ""}`}>
          {warn ? <WarningIcon size={9} /> : <ArrowUpRightIcon size={9} />} {caption}
        </div>
      )}
    </div>
  );
}
