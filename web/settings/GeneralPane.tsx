// The General pane: display, Capacity Dock, refresh, terminal, alerts, system and privacy.
import { useEffect, useRef, useState } from "react";
import { accentById, accentPalette, applyAccent } from "../foundation/accents";
import { ConsentCard } from "../foundation/ConsentCard";
import { currencyCodes, currencyNames, defaultCurrency, type CurrencyInfo } from "../foundation/format";
import { useCatalog } from "../foundation/i18n";
import { openLink } from "../foundation/links";
import { usePlatform } from "../foundation/platform";
import type { QuotaState } from "../foundation/quotaStore";
import {
  homePath, menubarPeriodOptions, metricOptions, quotaWarningOptions, usageRefreshOptions, useSettings,
  type AppSettings,
} from "../foundation/settingsStore";
import { applyTheme } from "../foundation/storage";
import { errorText, noticeOf, useStore } from "../foundation/storeKit";
import { telemetryPage } from "../foundation/telemetry";
import {
  adoptBudgets, budgetNote, budgetOptions, chooseBudget, createBudgetWriter, customLabel, initialBudgetState,
  restoreBudgets, selectValue, typeBudget, type BudgetState, type Budgets,
} from "./budgets";
import {
  ErrorNote, SettingsField, SettingsGroup, SettingsNote, SettingsPane, SettingsRow, SettingsSelect, Toggle, useSettingsSave,
} from "./controls";
import { useDeps } from "./deps";
import { DockSettingsGroup } from "./DockSettingsGroup";
import type { Route } from "./sections";

export const terminalLabels: Readonly<Record<string, string>> = {
  system: "System default",
  gnomeTerminal: "GNOME Terminal",
  gnomeConsole: "GNOME Console",
  ptyxis: "Ptyxis",
  konsole: "Konsole",
  xfce4Terminal: "Xfce Terminal",
  mateTerminal: "MATE Terminal",
  tilix: "Tilix",
  terminator: "Terminator",
  lxterminal: "LXTerminal",
  qterminal: "QTerminal",
  alacritty: "Alacritty",
  kitty: "kitty",
  foot: "foot",
  wezterm: "WezTerm",
  gnomeConsoleFlatpak: "GNOME Console (Flatpak)",
  ptyxisFlatpak: "Ptyxis (Flatpak)",
  tilixFlatpak: "Tilix (Flatpak)",
  weztermFlatpak: "WezTerm (Flatpak)",
  xterm: "XTerm",
};

const themeOptions = [
  { id: "system", label: "System" },
  { id: "light", label: "Light" },
  { id: "dark", label: "Dark" },
];

const scopeOptions = [
  { id: "local", label: "Local" },
  { id: "combined", label: "Combined" },
];

export const usageRefreshNote =
  "How often the tray figure re-reads your local session data. Auto refreshes every 30 seconds while the popover is open and every two minutes when it is closed, less often on battery. Manual only refreshes when you open the popover or press Refresh.";

export function GeneralPane({ quota, route }: { quota: QuotaState; route: Route }) {
  const deps = useDeps();
  const settings = useSettings(deps.settings);
  const ready = deps.settings.isLoaded();
  const platform = usePlatform(deps.platform);
  useCatalog(deps.catalog);
  const trayFigure = deps.catalog.translateText("Show today's figure in the tray");
  const [currency, setCurrency] = useState<CurrencyInfo>(defaultCurrency);
  const [currencyError, setCurrencyError] = useState<string | null>(null);
  const [launch, setLaunch] = useState<boolean | null>(null);
  const [launchError, setLaunchError] = useState<string | null>(null);
  const consumed = useRef(0);

  useEffect(() => {
    let live = true;
    deps.native.invoke<boolean>("launch_at_login").then(
      (on) => live && setLaunch(on === true),
      () => live && setLaunch(false),
    );
    deps.native.invoke<CurrencyInfo>("currency").then(
      (c) => live && c && setCurrency(c),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [deps.native]);

  // Each arrival of an anchor scrolls once, when its group is on the page.
  useEffect(() => {
    if (!ready || route.arrival === consumed.current) return;
    consumed.current = route.arrival;
    if (route.anchor) document.getElementById(`stg-${route.anchor}`)?.scrollIntoView?.({ block: "start" });
  }, [ready, route]);

  if (!ready) return <SettingsPane />;

  const changeCurrency = async (code: string) => {
    setCurrencyError(null);
    try {
      setCurrency(await deps.native.invoke<CurrencyInfo>("set_currency", { code }));
    } catch (error) {
      setCurrencyError(errorText(error));
    }
  };

  const toggleLaunch = async () => {
    if (launch === null) return;
    setLaunchError(null);
    try {
      setLaunch((await deps.native.invoke<boolean>("set_launch_at_login", { enabled: !launch })) === true);
    } catch (error) {
      setLaunchError(errorText(error));
    }
  };

  return (
    <SettingsPane>
      <DisplayGroup settings={settings} currency={currency} currencyError={currencyError} changeCurrency={changeCurrency} />

      <DockSettingsGroup quota={quota} />

      <UsageRefreshGroup settings={settings} />

      <TerminalGroup settings={settings} />
      <AlertsGroup settings={settings} currency={currency} />

      <SystemGroup settings={settings} trayBadge={platform.trayBadge} trayFigure={trayFigure} launch={launch} launchError={launchError} toggleLaunch={toggleLaunch} />

      <PrivacyGroup />
    </SettingsPane>
  );
}

function DisplayGroup({
  settings, currency, currencyError, changeCurrency,
}: { settings: AppSettings; currency: CurrencyInfo; currencyError: string | null; changeCurrency: (code: string) => Promise<void> }) {
  const { error, save: patch } = useSettingsSave();
  return (
    <SettingsGroup title="Display" footer={`The currency is shared with the CLI through ${homePath(".config", "tallyfox", "config.json")}.`}>
      <SettingsRow
        label="Currency"
        control={
          <SettingsSelect
            ariaLabel="Currency"
            value={currency.code}
            options={currencyCodes.map((code) => ({ id: code, label: `${code} - ${currencyNames[code] ?? code}` }))}
            onChange={(code) => void changeCurrency(code)}
          />
        }
      />
      <ErrorNote text={currencyError} />
      <SettingsRow
        label="Metric"
        hint="What the number beside the tray flame counts."
        control={<SettingsSelect ariaLabel="Metric" value={settings.metric} options={metricOptions} onChange={(metric) => patch({ metric })} />}
      />
      <SettingsRow
        label="Period"
        hint="How far back that number reaches."
        control={
          <SettingsSelect ariaLabel="Period" value={settings.menubarPeriod} options={menubarPeriodOptions} onChange={(menubarPeriod) => patch({ menubarPeriod })} />
        }
      />
      <SettingsRow
        label="Scope"
        hint="Combined adds every paired device the CLI can reach."
        control={<SettingsSelect ariaLabel="Scope" value={settings.menubarScope} options={scopeOptions} onChange={(menubarScope) => patch({ menubarScope })} />}
      />
      <SettingsRow
        label="Accent"
        hint="Tints the popover, this window and the Capacity Dock."
        control={
          <div className="stg-swatches" role="radiogroup" aria-label="Accent">
            {accentPalette.map((a) => {
              const on = accentById(settings.accent).id === a.id;
              return (
                <button
                  key={a.id}
                  type="button"
                  role="radio"
                  aria-checked={on}
                  aria-label={a.label}
                  title={a.label}
                  className={on ? "stg-swatch stg-swatch-on" : "stg-swatch"}
                  style={{ background: a.base }}
                  onClick={() => {
                    applyAccent(a);
                    patch({ accent: a.id });
                  }}
                />
              );
            })}
          </div>
        }
      />
      <ErrorNote text={error} />
    </SettingsGroup>
  );
}

function UsageRefreshGroup({ settings }: { settings: AppSettings }) {
  const { error, save: patch } = useSettingsSave();
  return (
    <SettingsGroup title="Usage Refresh">
      <SettingsRow
        label="Update every"
        control={
          <SettingsSelect
            ariaLabel="Usage refresh cadence"
            value={settings.usageRefreshSeconds}
            options={usageRefreshOptions}
            onChange={(usageRefreshSeconds) => patch({ usageRefreshSeconds })}
          />
        }
      />
      <SettingsNote>{usageRefreshNote}</SettingsNote>
      <ErrorNote text={error} />
    </SettingsGroup>
  );
}

function SystemGroup({
  settings, trayBadge, trayFigure, launch, launchError, toggleLaunch,
}: { settings: AppSettings; trayBadge: boolean; trayFigure: string; launch: boolean | null; launchError: string | null; toggleLaunch: () => Promise<void> }) {
  const { error, save: patch } = useSettingsSave();
  return (
    <SettingsGroup title="System">
      <SettingsRow
        label="Theme"
        control={
          <SettingsSelect
            ariaLabel="Theme"
            value={settings.theme}
            options={themeOptions}
            onChange={(theme) => {
              applyTheme(theme === "dark" || theme === "light" ? theme : null);
              patch({ theme });
            }}
          />
        }
      />
      <SettingsRow
        label="Launch at login"
        hint="Start TallyFox in the tray when you sign in."
        control={<Toggle ariaLabel="Launch at login" on={launch === true} disabled={launch === null} onToggle={() => void toggleLaunch()} />}
      />
      <ErrorNote text={launchError} />
      {trayBadge && (
        <SettingsRow
          label={trayFigure}
          hint="A second tray icon carrying the number, next to the logo."
          control={
            <Toggle ariaLabel={trayFigure} on={settings.trayBadge} onToggle={() => patch({ trayBadge: !settings.trayBadge })} />
          }
        />
      )}
      <ErrorNote text={error} />
    </SettingsGroup>
  );
}

export function TerminalGroup({ settings }: { settings: AppSettings }) {
  const { native } = useDeps();
  const { error, save } = useSettingsSave();
  const [installed, setInstalled] = useState<Array<{ id: string; installed: boolean }> | null>(null);

  useEffect(() => {
    let live = true;
    native.invoke<unknown>("terminals").then(
      (reply) => {
        if (!live) return;
        const list = Array.isArray(reply) ? reply : [];
        setInstalled(
          list
            .filter((t): t is { id: string; installed?: unknown } => !!t && typeof t === "object" && typeof (t as { id?: unknown }).id === "string")
            .map((t) => ({ id: t.id, installed: t.installed !== false })),
        );
      },
      () => live && setInstalled([]),
    );
    return () => {
      live = false;
    };
  }, [native]);

  if (!installed || installed.length === 0) return null;
  const options = installed.map((t) => ({
    id: t.id,
    label: `${Object.prototype.hasOwnProperty.call(terminalLabels, t.id) ? terminalLabels[t.id] : t.id}${t.installed ? "" : " (not installed)"}`,
  }));
  return (
    <SettingsGroup title="Terminal">
      <SettingsRow
        label="Open commands in"
        control={
          <SettingsSelect ariaLabel="Terminal" value={settings.terminal} options={options} onChange={(terminal) => save({ terminal })} />
        }
      />
      <SettingsNote>
        Where Full Report and Optimize open. If the chosen terminal is not installed, TallyFox falls back to the first installed one.
      </SettingsNote>
      <ErrorNote text={error} />
    </SettingsGroup>
  );
}

export function AlertsGroup({ settings, currency }: { settings: AppSettings; currency: CurrencyInfo }) {
  const { native } = useDeps();
  const { error: saveError, save: patchSettings } = useSettingsSave();
  const [budgetError, setBudgetError] = useState<string | null>(null);
  const [budget, setBudget] = useState<BudgetState>(() => initialBudgetState(settings.metric));
  const writer = useRef<ReturnType<typeof createBudgetWriter> | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  // config.json kept its old amount: the select shows that again and the group says why.
  writer.current ??= createBudgetWriter(
    (w) => native.invoke("set_daily_budget", { key: w.key, amount: w.amount }),
    (_write, ok, failure) => {
      if (!live.current) return;
      setBudgetError(ok ? null : errorText(failure));
      if (ok) return;
      native.invoke<Budgets>("daily_budgets").then(
        (reply) => live.current && reply && setBudget((s) => restoreBudgets(s, reply)),
        () => {},
      );
    },
  );
  const save = (patch: Partial<AppSettings>) => {
    setBudgetError(null);
    patchSettings(patch);
  };
  const error = budgetError ?? saveError;

  useEffect(() => {
    let live = true;
    setBudget(initialBudgetState(settings.metric));
    native.invoke<Budgets>("daily_budgets").then(
      (reply) => live && reply && setBudget((s) => adoptBudgets(s, reply)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [native, settings.metric]);

  const choose = (value: number) => {
    const { state, write } = chooseBudget(budget, value);
    setBudget(state);
    if (write) writer.current!(write);
  };
  const type = (text: string) => {
    const { state, write } = typeBudget(budget, text);
    setBudget(state);
    writer.current!(write);
  };

  return (
    <SettingsGroup title="Alerts">
      <SettingsRow
        label="Daily budget"
        control={<SettingsSelect ariaLabel="Daily budget" value={selectValue(budget)} options={budgetOptions(budget.mode, currency.symbol)} onChange={choose} />}
      />
      {budget.custom && (
        <SettingsRow
          label={customLabel(budget.mode, currency.code)}
          control={<SettingsField ariaLabel="Custom daily budget" placeholder="Amount" width={110} value={budget.text} onChange={type} />}
        />
      )}
      <SettingsNote>{budgetNote(budget)}</SettingsNote>
      <SettingsRow
        label={`Quota crossings (${settings.quotaWarningPercent}% and 100%)`}
        control={
          <Toggle
            ariaLabel="Quota crossing notifications"
            on={settings.quotaCrossingAlerts}
            onToggle={() => save({ quotaCrossingAlerts: !settings.quotaCrossingAlerts })}
          />
        }
      />
      <SettingsRow
        label="Warn at"
        control={
          <SettingsSelect
            ariaLabel="Quota warning threshold"
            value={settings.quotaWarningPercent}
            options={quotaWarningOptions.map((p) => ({ id: p, label: `${p}%` }))}
            onChange={(quotaWarningPercent) => save({ quotaWarningPercent })}
          />
        }
      />
      <SettingsNote>Also once per cycle when the recent pace runs a window out before it resets.</SettingsNote>
      <ErrorNote text={error} />
    </SettingsGroup>
  );
}

export function PrivacyGroup() {
  const { telemetry, native } = useDeps();
  // Shared with the consent card and told of an answer given in the popover.
  const status = useStore(telemetry.statusStore);
  const [error, setError] = useState<string | null>(null);

  if (!status) return null;
  const desktop = status.source === "desktop";
  if (!status.onboarded && !desktop) {
    return (
      <SettingsGroup title="Privacy">
        <ConsentCard client={telemetry} onDecided={(answered) => setError(noticeOf(answered))} />
      </SettingsGroup>
    );
  }
  // A choice the settings file could not take: the switch shows what is stored and says why.
  const toggle = async () => {
    setError(null);
    const { status: next, error: failed } = await telemetry.changeTelemetryEnabled(!status.enabled);
    if (failed === null) {
      setError(noticeOf(next)); // a damaged settings file kept aside by this change
      return;
    }
    setError(failed);
    await telemetry.fetchTelemetryStatus();
  };
  return (
    <SettingsGroup title="Privacy">
      <SettingsRow
        label="Anonymous telemetry"
        hint="Which parts of the app get opened, how the Capacity Dock is used, and errors. The daily report includes the names of the models, tools, skills and MCP servers you use alongside the bucketed counts. Never your prompts, your code, or your project and file names."
        control={<Toggle ariaLabel="Anonymous telemetry" on={status.enabled} disabled={desktop} onToggle={() => void toggle()} />}
      />
      <SettingsNote>
        {desktop ? (
          "This is the TallyFox desktop app's setting and it covers both apps. Change it there, under Privacy and data."
        ) : (
          <>
            Switching this off gives this install a new anonymous id, so nothing recorded before can be tied to anything after.{" "}
            <button type="button" className="consent-link" onClick={() => void openLink(telemetryPage, undefined, native).catch(() => {})}>
              What data we collect
            </button>
          </>
        )}
      </SettingsNote>
      <ErrorNote text={error} />
    </SettingsGroup>
  );
}
