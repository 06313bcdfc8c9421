// The rows and controls every settings pane is built from.
import { useCallback, useEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import type { AppSettings } from "../foundation/settingsStore";
import { useDeps } from "./deps";

export function SettingsPane({ children }: { children?: ReactNode }) {
  return <div className="stg-pane">{children}</div>;
}

export function SettingsGroup({ id, title, footer, children }: { id?: string; title?: string; footer?: ReactNode; children?: ReactNode }) {
  return (
    <section className="stg-group" id={id}>
      {title && <h2 className="stg-group-title">{title}</h2>}
      <div className="stg-card">{children}</div>
      {footer && <p className="stg-footer">{footer}</p>}
    </section>
  );
}

export function SettingsRow({ label, hint, control, stacked }: { label?: ReactNode; hint?: ReactNode; control?: ReactNode; stacked?: boolean }) {
  return (
    <div className={stacked ? "stg-row stg-row-stacked" : "stg-row"}>
      <div className="stg-row-text">
        {label && <div className="stg-row-label">{label}</div>}
        {hint && <div className="stg-row-hint">{hint}</div>}
      </div>
      <div className="stg-row-control">{control}</div>
    </div>
  );
}

export function SettingsNote({ children }: { children?: ReactNode }) {
  return <div className="stg-note">{children}</div>;
}

export function ErrorNote({ text }: { text: string | null }) {
  return text ? (
    <SettingsNote>
      <span className="stg-error" role="alert">
        {text}
      </span>
    </SettingsNote>
  ) : null;
}

/**
 * Saves settings keys for one group of the window. A save that failed has already gone back to
 * the stored value; its native error stays in `error`, for the group's ErrorNote, until the
 * group's next save.
 */
export function useSettingsSave(): { error: string | null; save: (patch: Partial<AppSettings>) => void } {
  const { settings } = useDeps();
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const save = useCallback(
    (patch: Partial<AppSettings>) => {
      setError(null);
      void settings.patchSettings(patch).then((failed) => {
        if (live.current) setError(failed);
      });
    },
    [settings],
  );
  return { error, save };
}

export interface SelectOption<T extends string | number> {
  id: T;
  label: string;
  disabled?: boolean;
}

export function SettingsSelect<T extends string | number>({
  value, options, onChange, ariaLabel,
}: { value: T; options: readonly SelectOption<T>[]; onChange: (v: T) => void; ariaLabel: string }) {
  return (
    <select
      className="stg-select"
      aria-label={ariaLabel}
      value={String(value)}
      onChange={(e) => onChange((typeof value === "number" ? Number(e.target.value) : e.target.value) as T)}
    >
      {options.map((o) => (
        <option key={String(o.id)} value={String(o.id)} disabled={o.disabled}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

export function Toggle({ on, disabled, onToggle, ariaLabel }: { on: boolean; disabled?: boolean; onToggle: () => void; ariaLabel: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={ariaLabel}
      className={on ? "toggle toggle-on" : "toggle"}
      disabled={disabled}
      onClick={() => {
        if (!disabled) onToggle();
      }}
    >
      <span className="toggle-knob" />
    </button>
  );
}

export function SettingsSlider({
  value, min, max, step, onChange, ariaLabel,
}: { value: number; min: number; max: number; step: number; onChange: (v: number) => void; ariaLabel: string }) {
  const filled = max <= min ? 0 : ((value - min) / (max - min)) * 100;
  return (
    <input
      type="range"
      className="stg-slider"
      aria-label={ariaLabel}
      min={min}
      max={max}
      step={step}
      value={value}
      style={{ "--slider-filled": `${filled}%` } as CSSProperties}
      onChange={(e) => onChange(Number(e.target.value))}
    />
  );
}

export function SettingsField({
  value, onChange, placeholder, secure, ariaLabel, width,
}: { value: string; onChange: (v: string) => void; placeholder?: string; secure?: boolean; ariaLabel: string; width?: number }) {
  return (
    <input
      type={secure ? "password" : "text"}
      className="stg-field"
      aria-label={ariaLabel}
      placeholder={placeholder}
      value={value}
      autoComplete="off"
      spellCheck={false}
      style={width ? { width } : undefined}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}

export function SidebarItem({
  label, icon, selected, dimmed, trailing, onSelect,
}: { label: string; icon: ReactNode; selected: boolean; dimmed?: boolean; trailing?: ReactNode; onSelect: () => void }) {
  const cls = ["stg-row-btn", selected && "stg-row-btn-active", dimmed && "stg-row-btn-dim"].filter(Boolean).join(" ");
  return (
    <button type="button" className={cls} aria-current={selected ? "page" : undefined} onClick={onSelect}>
      {icon}
      <span className="stg-row-name">{label}</span>
      {trailing}
    </button>
  );
}

export const copiedForMs = 1500;

// The webview's async clipboard can refuse a write (no permission, or not offered at all); the
// editing command on a selected, off-screen text area still copies inside the click.
export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // fall through to the editing command
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.left = "-9999px";
  document.body.appendChild(area);
  area.select();
  try {
    return typeof document.execCommand === "function" && document.execCommand("copy");
  } catch {
    return false;
  } finally {
    area.remove();
  }
}

export function CommandCopyRow({ label, hint, command, copy = copyText }: { label: string; hint?: string; command: string; copy?: (t: string) => Promise<boolean> }) {
  const { scheduler } = useDeps();
  const [copied, setCopied] = useState(false);
  const timer = useRef<unknown>(null);
  useEffect(() => () => scheduler.clearTimeout(timer.current), [scheduler]);
  const onCopy = async () => {
    if (!(await copy(command))) return;
    setCopied(true);
    scheduler.clearTimeout(timer.current);
    timer.current = scheduler.setTimeout(() => setCopied(false), copiedForMs);
  };
  return (
    <SettingsRow
      stacked
      label={label}
      hint={hint}
      control={
        <div className="setup-command">
          <code>{command}</code>
          <button type="button" className="btn" aria-label={`Copy ${command} to the clipboard`} onClick={() => void onCopy()}>
            {copied ? "Copied" : "Copy"}
          </button>
        </div>
      }
    />
  );
}
