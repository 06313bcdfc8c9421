import { formatAgo, formatDayLong, todayKey } from "../../foundation/dates";
import { formatCostGrouped, formatCount, formatTokens, isEstimatedCost, type CurrencyInfo } from "../../foundation/format";
import { ArrowDownRightIcon, ArrowUpRightIcon, DeviceIcon, LeafIcon, WarningIcon } from "../../foundation/icons";
import { inexactSessionsNote, isExactSessionCount, sessionCountText } from "../logic/history";
import { num, type CombinedTotals, type DeviceUsage, type UsagePayload } from "../logic/payload";
import { isTokenMetric } from "../logic/traySync";

export const cursorHost = "cursor.com";

export const cursorSyncErrors: Readonly<Record<string, string>> = {
  login: "Cursor login expired, open Cursor to sign in again",
  network: `Couldn't reach ${cursorHost}, will retry`,
  export: `Couldn't read the usage export from ${cursorHost}, will retry`,
  locked: "Cursor encrypted its app session, TallyFox can't unlock it on Linux yet",
};

export interface HeroProps {
  payload: UsagePayload | null;
  currency: CurrencyInfo;
  periodLabel: string;
  isToday: boolean;
  dailyBudget: number | null;
  metric: string;
  combinedScope: boolean;
  cursorSync?: UsagePayload["cursorSync"] | null;
  /** The picked days, named: they are what the figure covers, whatever label the tool gave it. */
  daysLabel?: string | null;
  now?: Date;
}

export function Hero({ payload, currency, periodLabel, isToday, dailyBudget, metric, combinedScope, cursorSync, daysLabel, now = new Date() }: HeroProps) {
  const combined = combinedScope ? (payload?.combined ?? null) : null;
  const totals: CombinedTotals | null = combined?.combined ?? null;
  const current = payload?.current;
  // A combined figure of 0 is a real 0: fall back to local only when the figure is absent.
  const pick = (k: keyof CombinedTotals) => num(totals?.[k] ?? current?.[k as keyof typeof current]);
  const cost = pick("cost");
  const calls = pick("calls");
  const sessions = pick("sessions");
  const input = pick("inputTokens");
  const output = pick("outputTokens");
  const tokenMetric = isTokenMetric(metric);
  const costText = formatCostGrouped(cost, currency);
  const estimatedUSD = (current?.providerDetails ?? []).reduce((s, d) => s + num(d.estimatedCostUSD), 0);
  const estimated = !totals && isEstimatedCost(cost, estimatedUSD, costText);
  const amount = tokenMetric ? `${formatTokens(input + output)} tok` : `${estimated ? "~" : ""}${costText}`;
  const label = daysLabel ? daysLabel : current?.label ? current.label : periodLabel;
  const caption = combined ? `Combined · ${label}` : isToday ? `Today · ${formatDayLong(todayKey(now))}` : label;
  const basis = current?.sessionCountBasis;
  const sessionText = combined ? "Session count unavailable" : sessionCountText(sessions, basis);
  const sessionTip = combined ? "Session identities are unavailable across devices." : isExactSessionCount(basis) ? undefined : inexactSessionsNote;
  const used = tokenMetric ? input + output : cost;
  const overBudget = isToday && !combinedScope && dailyBudget !== null && payload !== null && used >= dailyBudget;
  const savings = num(current?.localModelSavings?.totalUSD);

  return (
    <section className="hero">
      <div className="hero-caption">
        <span className="dot" />
        {caption}
      </div>
      <div className="hero-row">
        {payload ? (
          <div className="hero-amount">{amount}</div>
        ) : (
          <div className="shimmer hero-skeleton" aria-label="Loading" role="img" />
        )}
        <div className="hero-meta">
          {!payload ? (
            <>
              <div className="shimmer shimmer-line" />
              <div className="shimmer shimmer-line" />
            </>
          ) : metric === "tokens" ? (
            <>
              <div>
                <ArrowUpRightIcon size={10} /> {formatTokens(output)}
              </div>
              <div>
                <ArrowDownRightIcon size={10} /> {formatTokens(input)}
              </div>
            </>
          ) : (
            <>
              <div>
                {formatCount(calls)} {calls === 1 ? "call" : "calls"}
              </div>
              <div title={sessionTip}>{sessionText}</div>
            </>
          )}
        </div>
      </div>
      {overBudget && (
        <div className="hero-note hero-warn">
          <WarningIcon size={11} />
          Daily budget of {tokenMetric ? `${formatTokens(dailyBudget!)} tok` : formatCostGrouped(dailyBudget!, currency)} exceeded
        </div>
      )}
      {combined?.combined ? (
        <DeviceBreakdown totals={combined.combined} devices={combined.perDevice ?? []} currency={currency} />
      ) : combinedScope && payload ? (
        <div className="hero-note muted">
          <WarningIcon size={11} filled={false} />
          Combined unavailable · showing local
        </div>
      ) : null}
      {!combined && savings > 0 && (
        <div className="hero-note hero-saved">
          <LeafIcon size={11} />
          Saved {formatCostGrouped(savings, currency)} with local models
        </div>
      )}
      {cursorSync && cursorSync.state !== "off" && <CursorNote sync={cursorSync} now={now} />}
    </section>
  );
}

function CursorNote({ sync, now }: { sync: NonNullable<UsagePayload["cursorSync"]>; now: Date }) {
  if (sync.errorCode) {
    return (
      <div className="hero-note hero-caution">
        <WarningIcon size={11} />
        {cursorSyncErrors[sync.errorCode] ?? cursorSyncErrors["export"]}
      </div>
    );
  }
  const last = sync.lastSuccessAt ? new Date(sync.lastSuccessAt) : null;
  return (
    <div className="hero-note muted">
      {last && !Number.isNaN(last.getTime()) ? `Synced from ${cursorHost} ${formatAgo(last, now)}` : `Not synced from ${cursorHost} yet`}
    </div>
  );
}

export function DeviceBreakdown({ totals, devices, currency }: { totals: CombinedTotals; devices: DeviceUsage[]; currency: CurrencyInfo }) {
  return (
    <div className="devices">
      <div className="hero-note muted">
        <DeviceIcon size={11} />
        {num(totals.reachableCount)} of {num(totals.deviceCount)} devices
      </div>
      {devices.map((d) => (
        <div key={d.id} className="device-row">
          <span className={`device-dot${d.error ? " device-dot-error" : ""}`} />
          <span className="device-name">{d.local ? `${d.name} · local` : d.name}</span>
          <span className="mono">{d.error ? "Unavailable" : formatCostGrouped(num(d.cost), currency)}</span>
          <span className="mono muted">{formatTokens(num(d.totalTokens))}</span>
        </div>
      ))}
    </div>
  );
}
