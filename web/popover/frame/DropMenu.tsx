import { useEffect, useRef, useState, type ReactNode } from "react";
import { CheckIcon } from "../../foundation/icons";
import { usePlacedPopup } from "./placement";
import { useClosedOnHide } from "./popups";

export interface MenuItem {
  id: string;
  label: string;
  checked?: boolean;
  disabled?: boolean;
  separatorBefore?: boolean;
}

export interface DropMenuProps {
  label: ReactNode;
  title: string;
  items: readonly MenuItem[];
  onSelect(id: string): void;
  align?: "left" | "right";
  className?: string;
  footnote?: ReactNode;
  columns?: number;
}

/** An in-page menu: the popover hides on focus loss, so native popups are out. */
export function DropMenu({ label, title, items, onSelect, align = "left", className, footnote, columns = 1 }: DropMenuProps) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  usePlacedPopup(open, button, panel, { side: "above", align, gap: 6 });
  useClosedOnHide(() => setOpen(false));

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    // Taken before the popover's own Escape handler, so the first Escape only closes the menu.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopPropagation();
      e.preventDefault();
      setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    window.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("mousedown", onPress);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [open]);

  return (
    <div className={`drop ${className ?? ""}`} ref={root}>
      <button
        ref={button}
        type="button"
        className={`btn drop-button${open ? " drop-open" : ""}`}
        title={title}
        aria-label={title}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        {label}
      </button>
      {open && (
        <div
          ref={panel}
          role="menu"
          className={`drop-panel${columns > 1 ? " drop-grid" : ""}`}
          style={columns > 1 ? { gridTemplateColumns: `repeat(${columns}, 1fr)` } : undefined}
        >
          {items.map((item) => (
            <div key={item.id} className="drop-item-wrap">
              {item.separatorBefore && <div className="drop-sep" role="separator" />}
              <button
                type="button"
                role="menuitem"
                className="drop-item"
                disabled={item.disabled}
                onClick={() => {
                  setOpen(false);
                  onSelect(item.id);
                }}
              >
                <span className="drop-check">{item.checked && <CheckIcon size={11} />}</span>
                {item.label}
              </button>
            </div>
          ))}
          {footnote && <div className="drop-foot">{footnote}</div>}
        </div>
      )}
    </div>
  );
}
