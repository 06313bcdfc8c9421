import type { ReactNode } from "react";
import { currencyCodes, type CurrencyInfo } from "../../foundation/format";
import { CurrencyIcon, DownloadIcon, MoreIcon, RefreshIcon, TerminalIcon } from "../../foundation/icons";
import { translateText, useCatalog } from "../../foundation/i18n";
import { themeToggleText } from "../../foundation/settingsStore";
import { DropMenu, type MenuItem } from "./DropMenu";

export interface FooterProps {
  currency: CurrencyInfo;
  onCurrency(code: string): void;
  loading: boolean;
  onRefresh(): void;
  onExport(format: string): void;
  onOpenReport(): void;
  onToggleTheme(): void;
  onQuit(): void;
  theme: string;
  /** null: the desktop cannot draw the badge, so the item is left out. */
  trayBadge: boolean | null;
  onToggleTrayBadge(): void;
  onOpenSettings(): void;
  footnote: ReactNode;
}

export function Footer(p: FooterProps) {
  useCatalog();
  const report = translateText("Open Full Report");
  const more: MenuItem[] = [{ id: "settings", label: translateText("Settings…") }];
  if (p.trayBadge !== null) more.push({ id: "badge", label: translateText("Show today's cost in tray"), checked: p.trayBadge, separatorBefore: true });
  more.push({ id: "theme", label: themeToggleText(p.theme) });
  more.push({ id: "quit", label: translateText("Quit TallyFox"), separatorBefore: true });
  const onMore = (id: string) => {
    if (id === "settings") p.onOpenSettings();
    else if (id === "badge") p.onToggleTrayBadge();
    else if (id === "theme") p.onToggleTheme();
    else if (id === "quit") p.onQuit();
  };
  return (
    <footer className="footer">
      <DropMenu
        title="Currency"
        label={
          <>
            <CurrencyIcon size={12} /> {p.currency.code}
          </>
        }
        items={currencyCodes.map((code) => ({ id: code, label: code, checked: code === p.currency.code }))}
        columns={3}
        onSelect={p.onCurrency}
      />
      <button
        type="button"
        className={`btn btn-icon${p.loading ? " btn-spinning" : ""}`}
        title="Refresh"
        aria-label="Refresh"
        disabled={p.loading}
        onClick={p.onRefresh}
      >
        <RefreshIcon size={12} />
      </button>
      <DropMenu
        title="Export"
        label={
          <>
            <DownloadIcon size={12} /> Export
          </>
        }
        items={[
          { id: "csv", label: "CSV (folder)" },
          { id: "json", label: "JSON" },
        ]}
        onSelect={p.onExport}
      />
      <span className="footer-gap" />
      <button type="button" className="btn btn-prominent footer-report" title={report} onClick={p.onOpenReport}>
        <TerminalIcon size={12} />
        <span className="footer-report-label">{report}</span>
      </button>
      <DropMenu title="More" label={<MoreIcon size={12} />} items={more} align="right" onSelect={onMore} footnote={p.footnote} />
    </footer>
  );
}
