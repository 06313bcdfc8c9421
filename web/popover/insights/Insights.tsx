import { useEffect, useRef, useState } from "react";
import { daysInMonth, formatDayLong, formatDayShort, formatMonthDay } from "../../foundation/dates";
import { formatCost, formatCostGrouped, formatCount, formatTokens, pluralize, type CurrencyInfo } from "../../foundation/format";
import { ArrowDownRightIcon, ArrowUpRightIcon, ChevronRightIcon, FlameIcon, PencilIcon, SwapIcon, SyncIcon } from "../../foundation/icons";
import {
  averageOf, calendarWeeksFor, formatCostPerEdit, heatSummary, heatWeeks, historyStats, inexactSessionsNote, isExactSessionCount,
  lastPathSegment, sessionCountShort, sessionCountText, trendDelta, trendSeries, type HeatDay, type TrendDay,
} from "../logic/history";
import { dailyOf, num, type DailyEntry, type TopProject, type UsagePayload } from "../logic/payload";
import { insightLabels } from "../logic/tabs";
import "./insights.css";

export function InsightPills({ selected, onSelect, modes }: { selected: string; onSelect(mode: string): void; modes: readonly string[] }) {
  return (
    <div className="pills" role="tablist" aria-label="Insight">
      {modes.map((m) => (
        <button
          key={m}
          id={`insight-tab-${m}`}
          type="button"
          role="tab"
          aria-selected={m === selected}
          aria-controls="insight-panel"
          className={`pill${m === selected ? " pill-active" : ""}`}
          onClick={() => onSelect(m)}
        >
          {insightLabels[m]}
        </button>
      ))}
    </div>
  );
}

function Delta({ value, text }: { value: number; text: string }) {
  return (
    <span className={`delta ${value >= 0 ? "delta-up" : "delta-down"}`}>
      {value >= 0 ? <ArrowUpRightIcon size={10} /> : <ArrowDownRightIcon size={10} />}
      {text}
    </span>
  );
}

const signed = (p: number) => `${p >= 0 ? "+" : ""}${p}`;

/** The place of a history panel while no figure is known yet. */
export function InsightSkeleton() {
  return (
    <div className="insight-skeleton" aria-label="Loading" role="img">
      <div className="shimmer insight-skeleton-title" />
      <div className="shimmer insight-skeleton-chart" />
    </div>
  );
}

function Mini({ items }: { items: Array<[string, string]> }) {
  return (
    <div className="mini">
      {items.map(([label, value]) => (
        <div key={label} className="mini-item">
          <div className="mini-label">{label}</div>
          <div className="mini-value">{value}</div>
        </div>
      ))}
    </div>
  );
}

export function TrendInsight({ days, currency, dayCount, now = new Date() }: { days: DailyEntry[]; currency: CurrencyInfo; dayCount: number; now?: Date }) {
  const [hover, setHover] = useState<TrendDay | null>(null);
  const n = dayCount;
  const series = trendSeries(days, n, now);
  const useTokens = series.some((d) => d.tokens > 0);
  const value = (d: TrendDay) => (useTokens ? d.tokens : d.cost);
  const fmt = (v: number) => (useTokens ? `${formatTokens(v)} tok` : formatCost(v, currency));
  const values = series.map(value);
  const max = Math.max(0.01, ...values);
  const average = averageOf(values);
  let peak: TrendDay | null = null;
  for (const d of series) if (value(d) > 0 && (!peak || value(d) > value(peak))) peak = d;
  const yesterday = series.length >= 2 ? series[series.length - 2]! : null;
  const delta = trendDelta(series, days, n, now);
  const totalTokens = series.reduce((s, d) => s + d.tokens, 0);
  const totalCost = series.reduce((s, d) => s + d.cost, 0);
  return (
    <div className="trend">
      <div className="ins-head">
        <div>
          <div className="ins-sub">Last {n} days</div>
          <div className="ins-total">{useTokens ? `${formatTokens(totalTokens)} tokens` : formatCostGrouped(totalCost, currency)}</div>
        </div>
        {delta !== null && <Delta value={delta} text={`${signed(Math.round(delta))}% vs prior ${n}d`} />}
      </div>
      <div className="chart" role="group" aria-label={`Daily spend, last ${n} days`} style={{ gap: n > 45 ? 2 : 4 }} onMouseLeave={() => setHover(null)}>
        {series.map((d) => (
          <div key={d.date} className="col" role="img" aria-label={`${formatDayLong(d.date)}: ${fmt(value(d))}`} onMouseEnter={() => setHover(d)}>
            <div
              className={`bar${d.isToday ? " bar-today" : ""}${value(d) > 0 ? "" : " bar-empty"}${hover?.date === d.date ? " bar-hover" : ""}`}
              style={{ height: `${Math.max(2, (value(d) / max) * 100)}%` }}
            />
          </div>
        ))}
        {average !== null && <div className="avg-line" style={{ bottom: `${Math.min((average / max) * 100, 100)}%` }} />}
      </div>
      {hover && (
        <div className="chart-tip">
          <div>
            {formatDayLong(hover.date)} · {fmt(value(hover))}
          </div>
          {hover.topModels.slice(0, 4).map((m, i) => (
            <div key={`${m.name}-${i}`} className="tip-model">
              <span className="dot" /> {m.name ?? ""} {formatTokens(num(m.inputTokens) + num(m.outputTokens))} tok ({formatTokens(num(m.inputTokens))}/
              {formatTokens(num(m.outputTokens))})
            </div>
          ))}
        </div>
      )}
      <Mini
        items={[
          ["Avg/day", average === null ? "-" : fmt(average)],
          ["Peak", peak ? `${fmt(value(peak))} on ${formatMonthDay(peak.date)}` : "-"],
          ["Yesterday", yesterday ? fmt(value(yesterday)) : "-"],
        ]}
      />
    </div>
  );
}

export function ForecastInsight({ days, currency, now = new Date() }: { days: DailyEntry[]; currency: CurrencyInfo; now?: Date }) {
  const s = historyStats(days, now);
  const prev = s.previousMonthTotal;
  const p = prev !== null && prev > 0 ? Math.round(((s.monthProjection - prev) / prev) * 100) : null;
  return (
    <div className="forecast">
      <div className="ins-head">
        <div>
          <div className="ins-sub">Month-to-date</div>
          <div className="ins-big">{formatCostGrouped(s.monthToDate, currency)}</div>
        </div>
        <div className="right">
          <div className="ins-sub">On pace for</div>
          <div className="ins-total">{formatCostGrouped(s.monthProjection, currency)}</div>
        </div>
      </div>
      <Mini
        items={[
          ["Avg/day (this wk)", formatCost(s.weekTotal / 7, currency)],
          ["Yesterday", formatCost(s.yesterday, currency)],
          ["Last 7d", formatCost(s.weekTotal, currency)],
        ]}
      />
      {p !== null && prev !== null && <Delta value={p} text={`${signed(p)}% vs last month (${formatCost(prev, currency)})`} />}
    </div>
  );
}

const weekdayLabels = ["Mon", "", "Wed", "", "Fri", "", "Sun"];

function cellLabel(d: HeatDay, currency: CurrencyInfo): string {
  if (d.isFuture) return `${formatDayLong(d.date)}: future day`;
  if (d.cost <= 0 && d.calls === 0) return `${formatDayLong(d.date)}: no tracked usage`;
  return `${formatDayLong(d.date)}: ${formatCost(d.cost, currency)}, ${d.calls} calls, ${formatTokens(d.tokens)} tokens`;
}

export function CalendarInsight({ days, currency, now = new Date() }: { days: DailyEntry[]; currency: CurrencyInfo; now?: Date }) {
  const box = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState<number | null>(null);
  const [hover, setHover] = useState<HeatDay | null>(null);
  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => setWidth(el.clientWidth || null));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const weeks = heatWeeks(days, calendarWeeksFor(width), now);
  const s = heatSummary(weeks);
  const value = !hover ? "Hover a day" : hover.isFuture ? "Future day" : hover.cost <= 0 && hover.calls === 0 ? "No tracked usage" : formatCost(hover.cost, currency);
  const dash = !hover || hover.isFuture;
  return (
    <div className="calendar" ref={box}>
      <div className="ins-head">
        <div>
          <div className="ins-sub">Daily activity</div>
          <div className="ins-total">{formatCostGrouped(s.total, currency)}</div>
        </div>
        <div className="accent-ink">{s.activeDays} active days</div>
      </div>
      <div className="heat">
        <div className="heat-days">
          {weekdayLabels.map((l, i) => (
            <span key={i}>{l}</span>
          ))}
        </div>
        <div className="heat-weeks" role="group" aria-label="Daily spend" onMouseLeave={() => setHover(null)}>
          {weeks.map((col) => (
            <div key={col[0]!.date} className="heat-col">
              {col.map((d) => {
                const label = cellLabel(d, currency);
                return (
                  <span
                    key={d.date}
                    role="img"
                    aria-label={label}
                    title={label}
                    className={`cell lvl-${d.level}${d.isFuture ? " cell-future" : ""}${d.isToday ? " cell-today" : ""}${hover?.date === d.date ? " cell-hover" : ""}`}
                    onMouseEnter={() => setHover(d)}
                  />
                );
              })}
            </div>
          ))}
        </div>
      </div>
      <div className="heat-detail">
        <div>
          <div className="ins-sub">{hover ? formatDayLong(hover.date) : "Daily detail"}</div>
          <div>{value}</div>
        </div>
        <div>
          <div className="ins-sub">Calls</div>
          <div>{dash || !hover.calls ? "-" : hover.calls}</div>
        </div>
        <div>
          <div className="ins-sub">Tokens</div>
          <div>{dash || !hover.tokens ? "-" : formatTokens(hover.tokens)}</div>
        </div>
      </div>
      <Mini
        items={[
          ["Peak day", s.peak ? `${formatCost(s.peak.cost, currency)} on ${formatDayShort(s.peak.date)}` : "-"],
          ["Avg active", formatCost(s.avgActive, currency)],
          ["Streak", `${s.streak}d`],
        ]}
      />
    </div>
  );
}

export function PulseInsight({ payload, currency }: { payload: UsagePayload; currency: CurrencyInfo }) {
  const c = payload.current ?? {};
  const cache = num(c.cacheHitPercent);
  const rate = c.oneShotRate;
  const sessions = num(c.sessions);
  const perSession = isExactSessionCount(c.sessionCountBasis) && sessions > 0 ? formatCost(num(c.cost) / sessions, currency) : "—";
  const models = (c.modelEfficiency ?? [])
    .filter((m): m is { name: string; costPerEdit: number } => typeof m.costPerEdit === "number" && m.costPerEdit > 0)
    .sort((a, b) => a.costPerEdit - b.costPerEdit);
  const cheap = models[0];
  const dear = models.length >= 2 ? models[models.length - 1]! : null;
  return (
    <div className="pulse">
      <div className="tiles">
        <div className="tile">
          <div className="ins-sub">Cache hit</div>
          <div className={cache > 0 ? "accent-ink" : ""}>{cache > 0 ? `${Math.round(cache)}%` : "-"}</div>
        </div>
        <div className="tile">
          <div className="ins-sub">1-shot</div>
          <div className={typeof rate === "number" ? "accent-ink" : ""}>{typeof rate === "number" ? `${Math.round(rate * 100)}%` : "-"}</div>
        </div>
        <div className="tile">
          <div className="ins-sub">Cost / session</div>
          <div>{perSession}</div>
        </div>
      </div>
      {cheap && (
        <div className="cpe">
          <PencilIcon size={11} /> Cost/edit <span className="accent-ink">{formatCostPerEdit(cheap.costPerEdit, currency)}</span> {cheap.name}
          {dear && dear.name !== cheap.name && (
            <>
              {" - "}
              {formatCostPerEdit(dear.costPerEdit, currency)} {dear.name}
            </>
          )}
        </div>
      )}
    </div>
  );
}

const statsSuffix: Record<string, string> = {
  today: "today", week: "(7 days)", "30days": "(30 days)", month: "(month)", all: "(6 months)", lifetime: "(all time)",
};

export function StatsInsight({ payload, currency, period, now = new Date() }: { payload: UsagePayload; currency: CurrencyInfo; period: string; now?: Date }) {
  const c = payload.current ?? {};
  const s = historyStats(dailyOf(payload), now);
  const suffix = statsSuffix[period] ?? "";
  const streak = (n: number) => (n > 0 ? pluralize(n, "day") : "-");
  const costliest = c.topSessions?.[0];
  const rows: Array<[string, string, string?]> = [
    ["Favorite model", c.topModels?.[0]?.name ?? "-"],
    ["Active days (month)", `${s.activeDaysThisMonth}/${daysInMonth(now)}`],
    ["Most active day", s.peak ? formatDayShort(s.peak.date) : "-"],
    ["Peak day spend", s.peak ? formatCost(num(s.peak.cost), currency) : "-"],
    [`Sessions ${suffix}`, sessionCountText(num(c.sessions), c.sessionCountBasis), isExactSessionCount(c.sessionCountBasis) ? undefined : inexactSessionsNote],
    [`Calls ${suffix}`, formatCount(num(c.calls))],
    ["Current streak", streak(s.currentStreak)],
    ["Longest streak", streak(s.longestStreak)],
  ];
  return (
    <div className="stats">
      <div className="stats-grid">
        {rows.map(([label, value, tip]) => (
          <div key={label} className="stat-row">
            <span className="ins-sub">{label}</span>
            <span title={tip ?? value}>{value}</span>
          </div>
        ))}
      </div>
      {s.trackedDays > 0 && (
        <div className="stat-row">
          <span className="ins-sub">Tracked spend (last {pluralize(s.trackedDays, "day")})</span>
          <span className="accent-ink">{formatCostGrouped(s.trackedTotal, currency)}</span>
        </div>
      )}
      {(c.topProjects?.length ?? 0) > 0 && <ProjectList projects={c.topProjects!.slice(0, 3)} currency={currency} />}
      {costliest && num(costliest.cost) > 0 && (
        <div className="costliest">
          <FlameIcon size={11} /> Costliest session {formatCost(num(costliest.cost), currency)} · {lastPathSegment(costliest.project ?? "")}
        </div>
      )}
    </div>
  );
}

export function ProjectList({ projects, currency }: { projects: TopProject[]; currency: CurrencyInfo }) {
  const [open, setOpen] = useState<string | null>(null);
  const scale = Math.max(0.01, projects[0]?.cost ?? 1);
  return (
    <div className="projects">
      {projects.map((p, i) => {
        const key = `${i}:${p.name}`;
        const expanded = open === key;
        return (
          <div key={key}>
            <button type="button" className="project-row" aria-expanded={expanded} onClick={() => setOpen(expanded ? null : key)}>
              <ChevronRightIcon size={10} className={expanded ? "turned" : ""} />
              <span className="ellipsis">{lastPathSegment(p.name)}</span>
              <span className="muted" title={isExactSessionCount(p.sessionCountBasis) ? undefined : inexactSessionsNote}>
                {sessionCountShort(num(p.sessions), p.sessionCountBasis)}
              </span>
              <span className="mono">{formatCost(num(p.cost), currency)}</span>
              <span className="pbar" style={{ width: Math.max(2, (40 * num(p.cost)) / scale) }} />
            </button>
            {expanded && (p.sessionDetails?.length ?? 0) > 0 && (
              <div className="sessions">
                {p.sessionDetails!.slice(0, 5).map((d, j) => (
                  <div key={j} className="session-line">
                    <span className="mono">{formatCost(num(d.cost), currency)}</span>
                    <span>{pluralize(num(d.calls), "call")}</span>
                    <span>
                      <ArrowDownRightIcon size={9} /> {formatTokens(num(d.inputTokens))}
                    </span>
                    <span>
                      <ArrowUpRightIcon size={9} /> {formatTokens(num(d.outputTokens))}
                    </span>
                    {(d.models ?? []).slice(0, 3).map((m, k) => (
                      <span key={k} className="chip">
                        {m.name}
                      </span>
                    ))}
                  </div>
                ))}
              </div>
            )}
          </div>
        );
      })}
    </div>
  );
}

const pct = (part: number, whole: number) => Math.round((part / whole) * 100);

export function OptimizeInsight({ payload, currency }: { payload: UsagePayload; currency: CurrencyInfo }) {
  const c = payload.current ?? {};
  const retry = num(c.retryTax?.totalUSD);
  const routing = num(c.routingWaste?.totalSavingsUSD);
  const total = retry + routing;
  const spend = num(c.cost);
  if (total <= 0) {
    return <div className="opt-none">Nothing to optimize in this period. No retries and no calls that a cheaper model would have handled.</div>;
  }
  return (
    <div className="optimize">
      {spend > 0 && (
        <div className="ins-head">
          <div>
            <div className="ins-sub">Potential savings</div>
            <div className="opt-total">{formatCost(total, currency)}</div>
          </div>
          <div className="right">
            <div>{pct(total, spend)}% of spend</div>
            <div className="ins-sub">could be optimized</div>
          </div>
        </div>
      )}
      {retry > 0 && (
        <Block
          icon={<SyncIcon size={11} />}
          title="Retry tax"
          figure={formatCost(retry, currency)}
          share={spend > 0 ? `(${pct(retry, spend)}%)` : null}
          ink="critical-ink"
          note={`${pluralize(num(c.retryTax?.retries), "retry", "retries")} across ${pluralize(num(c.retryTax?.editTurns), "retried edit")}`}
          rows={(c.retryTax?.byModel ?? []).map((m) => [m.name, m.retriesPerEdit != null ? `${m.retriesPerEdit.toFixed(1)} ret/edit` : "", formatCost(num(m.taxUSD), currency)])}
        />
      )}
      {routing > 0 && (
        <Block
          icon={<SwapIcon size={11} />}
          title="Routing waste"
          figure={formatCost(routing, currency)}
          share={spend > 0 ? `(${pct(routing, spend)}%)` : null}
          ink="routing-ink"
          note={c.routingWaste?.baselineModel ? `vs ${c.routingWaste.baselineModel} @ ${formatCost(num(c.routingWaste.baselineCostPerEdit), currency)}/edit` : null}
          rows={(c.routingWaste?.byModel ?? []).map((m) => [m.name, `${formatCost(num(m.costPerEdit), currency)}/edit`, formatCost(num(m.savingsUSD), currency)])}
        />
      )}
    </div>
  );
}

function Block({ icon, title, figure, share, ink, note, rows }: {
  icon: React.ReactNode;
  title: string;
  figure: string;
  share: string | null;
  ink: string;
  note: string | null;
  rows: Array<[string, string, string]>;
}) {
  const [open, setOpen] = useState(false);
  return (
    <div className="opt-block">
      <button type="button" className="opt-head" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {icon} {title} <span className={ink}>{figure}</span> {share && <span className="muted">{share}</span>}
        <ChevronRightIcon size={10} className={open ? "turned" : ""} />
      </button>
      {note && <div className="opt-note">{note}</div>}
      {open &&
        rows.map(([name, mid, value]) => (
          <div key={name} className="opt-row">
            <span className="ellipsis">{name}</span>
            <span className={ink}>{mid}</span>
            <span className={`mono ${ink}`}>{value}</span>
          </div>
        ))}
    </div>
  );
}
