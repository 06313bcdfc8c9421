import { useState, type ReactNode } from "react";
import { estimatedCostNote, formatCost, formatCostGrouped, formatCount, formatTokens, isEstimatedCost, pluralize, type CurrencyInfo } from "../../foundation/format";
import { ArrowRightIcon, ArrowUpCircleIcon, BulbIcon, CheckCircleIcon, ChevronRightIcon, WarningIcon } from "../../foundation/icons";
import { num, type CurrentUsage, type UsagePayload } from "../logic/payload";
import { buildTips, mergeSkillsAndAgents, type TipGroup } from "../logic/tips";
import "./breakdown.css";

export interface Column {
  label: string;
  width: number;
}

export function SectionCaption({ text, muted = true }: { text: string; muted?: boolean }) {
  return (
    <span className={`caption${muted ? " muted" : ""}`}>
      <span className="dot" />
      {text}
    </span>
  );
}

export function Collapsible({ caption, columns = [], defaultExpanded = true, children }: {
  caption: string;
  columns?: Column[];
  defaultExpanded?: boolean;
  children: ReactNode;
}) {
  const [open, setOpen] = useState(defaultExpanded);
  return (
    <section className="collapsible">
      <button type="button" className="coll-head" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <SectionCaption text={caption} />
        <span className="grow" />
        {open &&
          columns.map((c) => (
            <span key={c.label} className="col-head" style={{ minWidth: c.width }}>
              {c.label}
            </span>
          ))}
        <ChevronRightIcon size={10} className={open ? "turned" : ""} />
      </button>
      {open && <div className="coll-body">{children}</div>}
    </section>
  );
}

export function FixedBar({ fraction }: { fraction: number }) {
  const f = Math.min(1, Math.max(0, Number.isFinite(fraction) ? fraction : 0));
  return (
    <span className="fixed-bar">
      <span style={{ width: `${f * 100}%` }} />
    </span>
  );
}

const W = { cost: 54, turns: 52, oneShot: 44, saved: 54, calls: 52, count: 36, uses: 30, toolCost: 46 };

export function ActivityBlock({ payload, currency }: { payload: UsagePayload; currency: CurrencyInfo }) {
  const list = payload.current?.topActivities ?? [];
  if (list.length === 0) return null;
  const max = Math.max(0.01, ...list.map((a) => num(a.cost)));
  return (
    <Collapsible caption="Activity" columns={[{ label: "Cost", width: W.cost }, { label: "Turns", width: W.turns }, { label: "1-shot", width: W.oneShot }]}>
      {list.map((a) => (
        <div key={a.name} className="brow">
          <FixedBar fraction={num(a.cost) / max} />
          <span className="bname">{a.name}</span>
          <span className="bnum" style={{ minWidth: W.cost }}>{formatCost(num(a.cost), currency)}</span>
          <span className="bnum" style={{ minWidth: W.turns }}>{num(a.turns)}</span>
          <span className="bnum" style={{ minWidth: W.oneShot }}>{typeof a.oneShotRate === "number" ? `${Math.round(a.oneShotRate * 100)}%` : "-"}</span>
        </div>
      ))}
    </Collapsible>
  );
}

export function ModelsBlock({ models, inputTokens, outputTokens, cacheHitPercent, currency, unpricedModels }: {
  models: NonNullable<CurrentUsage["topModels"]>;
  inputTokens: number;
  outputTokens: number;
  cacheHitPercent: number;
  currency: CurrencyInfo;
  unpricedModels: NonNullable<CurrentUsage["unpricedModels"]>;
}) {
  if (models.length === 0) return null;
  const max = Math.max(0.01, ...models.map((m) => num(m.cost)));
  const hasSavings = models.some((m) => num(m.savingsUSD) > 0);
  const columns = [{ label: "Cost", width: W.cost }, ...(hasSavings ? [{ label: "Saved", width: W.saved }] : []), { label: "Calls", width: W.calls }];
  let anyEstimated = false;
  const rows = models.map((m) => {
    const text = formatCost(num(m.cost), currency);
    const est = isEstimatedCost(num(m.cost), m.estimatedCostUSD, text);
    anyEstimated ||= est;
    return (
      <div key={m.name} className="brow">
        <FixedBar fraction={num(m.cost) / max} />
        <span className="bname">{m.name}</span>
        <span className="bnum" style={{ minWidth: W.cost }} title={est ? estimatedCostNote : undefined}>
          {est ? `~${text}` : text}
        </span>
        {hasSavings && (
          <span className={`bnum${num(m.savingsUSD) > 0 ? " saved" : ""}`} style={{ minWidth: W.saved }}>
            {num(m.savingsUSD) > 0 ? formatCost(num(m.savingsUSD), currency) : "-"}
          </span>
        )}
        <span className="bnum" style={{ minWidth: W.calls }}>{formatCount(num(m.calls))}</span>
      </div>
    );
  });
  const unpricedTokens = unpricedModels.reduce((s, u) => s + num(u.tokens), 0);
  return (
    <Collapsible caption="Models" columns={columns}>
      {rows}
      {(inputTokens > 0 || outputTokens > 0) && (
        <div className="bnote">
          Tokens {formatTokens(inputTokens)} in · {formatTokens(outputTokens)} out · {Math.round(cacheHitPercent)}% cache hit
        </div>
      )}
      {anyEstimated && <div className="bnote">{estimatedCostNote}</div>}
      {unpricedModels.length > 0 && (
        <div className="bnote" title={unpricedModels.map((u) => `${u.model} (${num(u.calls)} calls)`).join(", ")}>
          Unpriced {unpricedModels.length === 1 ? "1 model" : `${unpricedModels.length} models`} counted at $0 · {formatTokens(unpricedTokens)} tokens
        </div>
      )}
    </Collapsible>
  );
}

export function PullRequestsBlock({ payload, currency }: { payload: UsagePayload; currency: CurrencyInfo }) {
  const rows = (payload.current?.pullRequests?.rows ?? []).slice(0, 3);
  if (rows.length === 0) return null;
  return (
    <section className="prs">
      <SectionCaption text="Pull requests" />
      {rows.map((r, i) => (
        <div key={`${r.label}-${i}`} className="brow">
          <span className="bname mono">{r.label}</span>
          <span className="bnum">{formatCostGrouped(num(r.cost), currency)}</span>
        </div>
      ))}
    </section>
  );
}

export function ToolingRow({ name, calls, max }: { name: string; calls: number; max: number }) {
  return (
    <div className="brow">
      <FixedBar fraction={calls / max} />
      <span className="bname">{name}</span>
      <span className="bnum" style={{ minWidth: W.count }}>{calls}</span>
    </div>
  );
}

export function ToolingBlock({ payload, currency }: { payload: UsagePayload; currency: CurrencyInfo }) {
  const tools = payload.current?.tools ?? [];
  const servers = payload.current?.mcpServers ?? [];
  const merged = mergeSkillsAndAgents(payload);
  if (tools.length === 0 && servers.length === 0 && merged.length === 0) return null;
  const toolMax = Math.max(1, ...tools.map((t) => num(t.calls)));
  const serverMax = Math.max(1, ...servers.map((t) => num(t.calls)));
  const costMax = Math.max(0.01, ...merged.map((m) => m.cost));
  return (
    <Collapsible caption="Tooling" defaultExpanded={false}>
      {tools.length > 0 && (
        <div className="tgroup">
          <div className="tgroup-title">Tools</div>
          {tools.map((t) => (
            <ToolingRow key={t.name} name={t.name} calls={num(t.calls)} max={toolMax} />
          ))}
        </div>
      )}
      {merged.length > 0 && (
        <div className="tgroup">
          <div className="tgroup-title">Skills &amp; Agents</div>
          {merged.map((m) => (
            <div key={m.name} className="brow">
              <FixedBar fraction={m.cost / costMax} />
              <span className="bname">{m.name}</span>
              <span className="bnum" style={{ minWidth: W.uses }}>{m.uses}</span>
              <span className="bnum" style={{ minWidth: W.toolCost }}>{formatCost(m.cost, currency)}</span>
            </div>
          ))}
        </div>
      )}
      {servers.length > 0 && (
        <div className="tgroup">
          <div className="tgroup-title">MCP Servers</div>
          {servers.map((t) => (
            <ToolingRow key={t.name} name={t.name} calls={num(t.calls)} max={serverMax} />
          ))}
        </div>
      )}
    </Collapsible>
  );
}

const groupIcons = {
  check: <CheckCircleIcon size={11} />,
  up: <ArrowUpCircleIcon size={11} />,
  warn: <WarningIcon size={11} />,
};

export function TipsGroup({ group }: { group: TipGroup }) {
  return (
    <div className="tips-group">
      <div className="tips-label">
        {groupIcons[group.icon]} {group.label}
      </div>
      <ul>
        {group.items.map((i) => (
          <li key={i.text}>
            <span>{i.text}</span>
            {i.trailing && <span className="mono">{i.trailing}</span>}
          </li>
        ))}
      </ul>
    </div>
  );
}

export function TipsCard({ payload, currency, onOpenTerminal }: { payload: UsagePayload; currency: CurrencyInfo; onOpenTerminal(args: string[]): void }) {
  const [open, setOpen] = useState(true);
  const groups = buildTips(payload, currency);
  const count = groups.reduce((s, g) => s + g.items.length, 0);
  if (count === 0) return null;
  return (
    <section className="tips">
      <button type="button" className="tips-head" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <BulbIcon size={12} /> Tips for you
        <span className="grow" />
        <span className="muted">{pluralize(count, "signal")}</span>
        <ChevronRightIcon size={10} className={open ? "turned" : ""} />
      </button>
      {open && (
        <div className="tips-body">
          {groups.filter((g) => g.items.length > 0).map((g) => (
            <TipsGroup key={g.label} group={g} />
          ))}
          {num(payload.optimize?.findingCount) > 0 && (
            <button type="button" className="link-button" onClick={() => onOpenTerminal(["optimize"])}>
              Open Full Optimize <ArrowRightIcon size={10} />
            </button>
          )}
        </div>
      )}
    </section>
  );
}
