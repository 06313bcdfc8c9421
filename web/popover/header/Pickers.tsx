import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { dateKey, parseDateKey, todayKey } from "../../foundation/dates";
import { CalendarIcon, CheckIcon, ChevronDownIcon, ChevronLeftIcon, ChevronRightIcon, UserIcon } from "../../foundation/icons";
import { usePlacedPopup } from "../frame/placement";
import { useClosedOnHide } from "../frame/popups";
import { dayAriaLabel, monthGrid, periodIds, periodTabLabels, scopeOptions } from "../logic/tabs";

/** A segmented radio group with roving focus; arrows move and select, wrapping at both ends. */
function Segmented({ label, options, selected, onSelect }: {
  label: string;
  options: ReadonlyArray<{ id: string; label: string }>;
  selected: string | null;
  onSelect(id: string): void;
}) {
  const refs = useRef<Array<HTMLButtonElement | null>>([]);
  const focusIndex = Math.max(0, options.findIndex((o) => o.id === selected));
  const onKey = (e: KeyboardEvent, i: number) => {
    const by = e.key === "ArrowRight" || e.key === "ArrowDown" ? 1 : e.key === "ArrowLeft" || e.key === "ArrowUp" ? -1 : 0;
    if (!by) return;
    e.preventDefault();
    const next = (i + by + options.length) % options.length;
    onSelect(options[next]!.id);
    refs.current[next]?.focus();
  };
  return (
    <div className="segmented" role="radiogroup" aria-label={label}>
      {options.map((o, i) => (
        <button
          key={o.id}
          ref={(el) => void (refs.current[i] = el)}
          type="button"
          role="radio"
          aria-checked={o.id === selected}
          tabIndex={i === focusIndex ? 0 : -1}
          className={`segment${o.id === selected ? " segment-active" : ""}`}
          onClick={() => onSelect(o.id)}
          onKeyDown={(e) => onKey(e, i)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

const periodOptions = periodIds.map((id) => ({ id, label: periodTabLabels[id]! }));

export function PeriodTabs({ selected, days, onSelect, onSelectDays }: {
  selected: string;
  days: readonly string[];
  onSelect(period: string): void;
  onSelectDays(days: string[]): void;
}) {
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLDivElement>(null);
  const picked = days.length > 0;
  useClosedOnHide(() => setOpen(false));
  return (
    <div className="period-row">
      <Segmented label="Period" options={periodOptions} selected={picked ? null : selected} onSelect={onSelect} />
      <div className="day-anchor" ref={anchor}>
        <button
          type="button"
          className={`btn-icon cal-button${picked ? " cal-active" : ""}`}
          aria-label="Pick days"
          aria-expanded={open}
          onClick={() => setOpen((o) => !o)}
        >
          <CalendarIcon size={13} />
        </button>
        {open && (
          <DayPicker
            days={days}
            anchor={anchor}
            onDone={(list) => {
              setOpen(false);
              onSelectDays(list);
            }}
            onDismiss={() => setOpen(false)}
          />
        )}
      </div>
    </div>
  );
}

const noAnchor = { current: null };
const weekdayHeads = ["Mo", "Tu", "We", "Th", "Fr", "Sa", "Su"];

export function DayPicker({ days, onDone, onDismiss, anchor, now = new Date() }: {
  days: readonly string[];
  onDone(days: string[]): void;
  onDismiss(): void;
  anchor?: { current: HTMLElement | null };
  now?: Date;
}) {
  const [selected, setSelected] = useState<string[]>([...days]);
  const [month, setMonth] = useState(() => {
    const d = days[0] ? parseDateKey(days[0]) : now;
    return new Date(d.getFullYear(), d.getMonth(), 1);
  });
  const box = useRef<HTMLDivElement>(null);
  usePlacedPopup(true, anchor ?? noAnchor, box, { side: "below", align: "right", gap: 6 });
  useEffect(() => {
    const onPress = (e: MouseEvent) => {
      const t = e.target as Node;
      if (!box.current?.contains(t) && !anchor?.current?.contains(t)) onDismiss();
    };
    // Taken before the popover's own Escape handler, so the first Escape only closes the picker.
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopPropagation();
      e.preventDefault();
      onDismiss();
    };
    document.addEventListener("mousedown", onPress);
    window.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("mousedown", onPress);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [anchor, onDismiss]);
  const today = todayKey(now);
  const nextMonth = new Date(month.getFullYear(), month.getMonth() + 1, 1);
  const toggle = (date: string) =>
    setSelected((s) => (s.includes(date) ? s.filter((d) => d !== date) : [...s, date]));
  return (
    <div className="day-picker" role="dialog" aria-label="Pick days" ref={box}>
      <div className="dp-head">
        <button type="button" className="btn-icon" aria-label="Previous month" onClick={() => setMonth(new Date(month.getFullYear(), month.getMonth() - 1, 1))}>
          <ChevronLeftIcon size={11} />
        </button>
        <span className="dp-title">{month.toLocaleDateString(undefined, { month: "long", year: "numeric" })}</span>
        <button
          type="button"
          className="btn-icon"
          aria-label="Next month"
          disabled={dateKey(nextMonth) > today}
          onClick={() => setMonth(nextMonth)}
        >
          <ChevronRightIcon size={11} />
        </button>
      </div>
      <div className="dp-grid dp-weekdays">
        {weekdayHeads.map((w) => (
          <span key={w}>{w}</span>
        ))}
      </div>
      <div className="dp-grid" role="group" aria-label="Days">
        {monthGrid(month).map((c) => {
          const on = selected.includes(c.date);
          return (
            <button
              key={c.date}
              type="button"
              className={`dp-day${c.inMonth ? "" : " dp-out"}${on ? " dp-on" : ""}${c.date === today ? " dp-today" : ""}`}
              disabled={c.date > today}
              aria-pressed={on}
              aria-label={dayAriaLabel(parseDateKey(c.date))}
              onClick={() => toggle(c.date)}
            >
              {c.day}
            </button>
          );
        })}
      </div>
      <div className="dp-foot">
        {selected.length > 0 && (
          <button type="button" className="btn" onClick={() => setSelected([])}>
            Clear
          </button>
        )}
        <span className="dp-summary">{selected.length === 0 ? "Pick dates" : selected.length === 1 ? "1 day" : `${selected.length} days`}</span>
        <button type="button" className={`btn btn-prominent${selected.length ? "" : " btn-muted"}`} onClick={() => onDone([...selected].sort())}>
          Done
        </button>
      </div>
    </div>
  );
}

export interface ClaudeConfig {
  id: string;
  label: string;
  path?: string;
}

export function ScopeTabs({ scope, onScope, configs, selectedConfigId, onConfig }: {
  scope: string;
  onScope(scope: string): void;
  configs: readonly ClaudeConfig[];
  selectedConfigId: string | null;
  onConfig(id: string | null): void;
}) {
  return (
    <div className="scope-row">
      <Segmented label="Scope" options={scopeOptions} selected={scope} onSelect={onScope} />
      {configs.length > 1 && <ConfigPicker configs={configs} selectedId={selectedConfigId} onSelect={onConfig} />}
    </div>
  );
}

export function ConfigPicker({ configs, selectedId, onSelect }: {
  configs: readonly ClaudeConfig[];
  selectedId: string | null;
  onSelect(id: string | null): void;
}) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  usePlacedPopup(open, button, menu, { side: "below", align: "right", gap: 4 });
  useClosedOnHide(() => setOpen(false));
  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopPropagation();
      setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    window.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("mousedown", onPress);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [open]);
  const current = configs.find((c) => c.id === selectedId);
  const choose = (id: string | null) => {
    setOpen(false);
    onSelect(id);
  };
  return (
    <div className="config-picker" ref={root}>
      <button ref={button} type="button" className="btn config-button" title="Claude config" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <UserIcon size={11} />
        <span className="ellipsis">{current?.label ?? "All"}</span>
        <ChevronDownIcon size={10} />
      </button>
      {open && (
        <div className="config-menu" role="menu" ref={menu}>
          <button type="button" role="menuitem" className="drop-item" onClick={() => choose(null)}>
            <span className="drop-check">{!current && <CheckIcon size={11} />}</span>All
          </button>
          <div className="drop-sep" role="separator" />
          {configs.map((c) => (
            <button key={c.id} type="button" role="menuitem" className="drop-item" title={c.path} onClick={() => choose(c.id)}>
              <span className="drop-check">{c.id === selectedId && <CheckIcon size={11} />}</span>
              {c.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
