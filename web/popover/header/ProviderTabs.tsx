import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { formatClock } from "../../foundation/dates";
import type { CurrencyInfo } from "../../foundation/format";
import { ChevronLeftIcon, ChevronRightIcon } from "../../foundation/icons";
import {
  clampPercent, formatResetIn, keyringUnlockStep, providerQuotaView, severityOf, shortenWindowLabel, type ProviderQuotaView, type QuotaState, type QuotaWindow,
} from "../../foundation/quotaStore";
import type { UsagePayload } from "../logic/payload";
import { providerTabsFor, tabCostText, tabPreviewFor } from "../logic/tabs";

const cardWidth = 260;
const cardOpenMs = 250;
const cardCloseMs = 150;

export interface ProviderTabsProps {
  selected: string;
  onSelect(id: string): void;
  payload: UsagePayload | null;
  currency: CurrencyInfo;
  quota: QuotaState;
}

export function ProviderTabs({ selected, onSelect, payload, currency, quota }: ProviderTabsProps) {
  const tabs = providerTabsFor(payload);
  const row = useRef<HTMLDivElement>(null);
  const strip = useRef<HTMLDivElement>(null);
  const [overflow, setOverflow] = useState(false);
  // The edge fade only where more tabs lie beyond it: at the scroll end it would cover the last tab.
  const [moreRight, setMoreRight] = useState(false);
  const [preview, setPreview] = useState<string | null>(null);
  const [card, setCard] = useState<{ id: string; left: number } | null>(null);
  const clicked = useRef(false);
  const openTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const measure = useCallback(() => {
    const r = row.current;
    const s = strip.current;
    if (r && s) setOverflow(s.scrollWidth > r.clientWidth - 30);
    if (s) setMoreRight(s.scrollLeft + s.clientWidth < s.scrollWidth - 1);
  }, []);
  useLayoutEffect(measure);
  useEffect(() => {
    if (typeof ResizeObserver === "undefined" || !row.current) return;
    const ro = new ResizeObserver(measure);
    ro.observe(row.current);
    return () => ro.disconnect();
  }, [measure]);
  useEffect(() => {
    const el = [...(strip.current?.querySelectorAll<HTMLElement>("[data-tab]") ?? [])].find((t) => t.dataset["tab"] === selected);
    el?.scrollIntoView?.({ behavior: "smooth", inline: "center", block: "nearest" });
  }, [selected, tabs.length]);
  useEffect(
    () => () => {
      if (openTimer.current) clearTimeout(openTimer.current);
      if (closeTimer.current) clearTimeout(closeTimer.current);
    },
    [],
  );

  const index = Math.max(0, tabs.findIndex((t) => t.id === selected));
  const step = (by: number) => {
    const next = tabs[Math.min(tabs.length - 1, Math.max(0, index + by))];
    if (next && next.detected) onSelect(next.id);
  };

  const enter = (id: string, el: HTMLElement) => {
    setPreview(id);
    if (closeTimer.current) clearTimeout(closeTimer.current);
    if (openTimer.current) clearTimeout(openTimer.current);
    // Another tab's card would hide this tab's own preview.
    setCard((c) => (c && c.id !== id ? null : c));
    if (clicked.current || !providerQuotaView(quota, id)) return;
    openTimer.current = setTimeout(() => {
      const rowBox = row.current?.getBoundingClientRect();
      const box = el.getBoundingClientRect();
      const available = rowBox && rowBox.width > 0 ? rowBox.width - 24 : cardWidth;
      const centre = box.left + box.width / 2 - (rowBox?.left ?? 0);
      setCard({ id, left: Math.min(Math.max(0, centre - 12 - cardWidth / 2), Math.max(0, available - cardWidth)) });
    }, cardOpenMs);
  };
  const leave = () => {
    setPreview(null);
    clicked.current = false;
    if (openTimer.current) clearTimeout(openTimer.current);
    closeTimer.current = setTimeout(() => setCard(null), cardCloseMs);
  };

  const shownPreview = preview ? tabPreviewFor(preview, tabs, currency) : null;
  const cardView = card ? providerQuotaView(quota, card.id) : null;

  return (
    <div className="ptabs" ref={row} onMouseLeave={leave}>
      {overflow && (
        <button type="button" className="chev" aria-label="Show previous providers" disabled={index === 0} onClick={() => step(-1)}>
          <ChevronLeftIcon size={11} />
        </button>
      )}
      <nav
        className={`ptab-strip${moreRight ? " ptab-strip-more" : ""}`}
        aria-label="Provider"
        ref={strip}
        onScroll={measure}
        onWheel={(e) => {
          if (e.deltaY !== 0 && e.deltaX === 0 && strip.current) strip.current.scrollLeft += e.deltaY;
        }}
      >
        {tabs.map((t) => {
          const cost = tabCostText(t, currency);
          const view = providerQuotaView(quota, t.id);
          const active = t.id === selected;
          return (
            <div key={t.id} className="ptab-cell">
              <button
                type="button"
                data-tab={t.id}
                className={`ptab${active ? " ptab-active" : ""}${t.detected ? "" : " ptab-muted"}`}
                aria-pressed={active}
                aria-disabled={!t.detected}
                onMouseEnter={(e) => enter(t.id, e.currentTarget)}
                onFocus={() => setPreview(t.id)}
                onBlur={() => setPreview((p) => (p === t.id ? null : p))}
                onClick={() => {
                  clicked.current = true;
                  if (openTimer.current) clearTimeout(openTimer.current);
                  setCard(null);
                  if (t.detected) onSelect(t.id);
                }}
              >
                {t.label}
                {cost && <span className="ptab-cost">{cost}</span>}
              </button>
              {view && <TabQuotaBar view={view} active={active} />}
            </div>
          );
        })}
      </nav>
      {overflow && (
        <button type="button" className="chev" aria-label="Show next providers" disabled={index === tabs.length - 1} onClick={() => step(1)}>
          <ChevronRightIcon size={11} />
        </button>
      )}
      {shownPreview && !cardView && (
        <div className="tab-preview" role="tooltip">
          <div className="tab-preview-title">{shownPreview.title}</div>
          <div className="tab-preview-body">{shownPreview.body}</div>
        </div>
      )}
      {cardView && card && (
        <div className="quota-card-slot" style={{ left: card.left + 12 }}>
          <QuotaCard view={cardView} />
        </div>
      )}
    </div>
  );
}

export function TabQuotaBar({ view, active }: { view: ProviderQuotaView; active: boolean }) {
  if (view.connection === "terminalFailure") {
    return (
      <div className="tqbar">
        <div className="tqfill sev-fill-danger" style={{ width: "100%" }} />
      </div>
    );
  }
  const h = view.headline;
  const sev = h ? severityOf(h.usedPct) : null;
  return (
    <div className={`tqbar${active ? " tqbar-active" : ""}`}>
      {h && <div className={`tqfill sev-fill-${sev}`} style={{ width: `${Math.min(100, Math.max(2, h.usedPct))}%` }} />}
    </div>
  );
}

const credentialText: Record<string, string> = {
  codex: "Refresh token rejected by OpenAI.",
  claude: "Refresh token rejected by Anthropic.",
};
const reconnectNote: Record<string, string> = {
  codex: "Run `codex login` in your terminal, then click Reconnect.",
  claude: "Open Claude Code in your terminal and type `/login`, then click Reconnect.",
};
const signInNote: Record<string, string> = {
  codex: "Sign in with `codex` (ChatGPT mode) to track quota.",
  claude: "Sign in to Claude Code to track quota.",
};

export function QuotaCard({ view }: { view: ProviderQuotaView }) {
  if (view.connection === "terminalFailure" && view.keyringLocked) {
    // The key is stored, behind the keyring's lock: its settings' listing asks for the unlock.
    return (
      <div className="quota-card">
        <div className="qc-title danger-ink">{view.name} key locked</div>
        <div className="qc-reason">{view.reason}</div>
        <div className="qc-note">{keyringUnlockStep}</div>
      </div>
    );
  }
  if (view.connection === "terminalFailure") {
    return (
      <div className="quota-card">
        <div className="qc-title danger-ink">Reconnect {view.name}</div>
        <div className="qc-reason">{view.reason ?? credentialText[view.id] ?? `${view.name} rejected the stored credential.`}</div>
        <div className="qc-note">{reconnectNote[view.id] ?? `Sign in to ${view.name} again in your terminal, then click Reconnect.`}</div>
      </div>
    );
  }
  if (view.connection === "disconnected") {
    return (
      <div className="quota-card">
        <div className="qc-note">{signInNote[view.id] ?? "Sign in to track quota."}</div>
      </div>
    );
  }
  return (
    <div className="quota-card">
      <div className="qc-head">
        <span className="qc-title">{view.name} usage</span>
        {view.connection === "stale" && <span className="qc-flag">stale</span>}
        {view.connection === "transientFailure" && <span className="qc-flag qc-retry">retrying</span>}
        <span className="header-gap" />
        {view.planLabel && <span className="qc-plan">{view.planLabel}</span>}
      </div>
      {view.windows.map((w, i) => (
        <QuotaRow key={`${w.label}-${i}`} window={w} />
      ))}
      {view.footerLines.length > 0 && (
        <div className="qc-foot">
          {view.footerLines.map((l) => (
            <div key={l}>{l}</div>
          ))}
        </div>
      )}
    </div>
  );
}

export function QuotaRow({ window: w, now = new Date() }: { window: QuotaWindow; now?: Date }) {
  const pct = clampPercent(w.usedPct);
  const runsOut = w.runsOutAt ? new Date(w.runsOutAt) : null;
  const reset = formatResetIn(w.resetsAt, now);
  const tail = runsOut && !Number.isNaN(runsOut.getTime()) ? `out ${formatClock(runsOut, now)}` : reset;
  return (
    <div className="qrow">
      <span className="qrow-label">{shortenWindowLabel(w.label)}</span>
      <span className="qrow-track">
        <span className={`qrow-fill sev-fill-${severityOf(w.usedPct)}`} style={{ width: `${Math.max(2, pct)}%` }} />
      </span>
      <span className="qrow-pct mono">{pct}%</span>
      <span className="qrow-tail">{tail}</span>
    </div>
  );
}
