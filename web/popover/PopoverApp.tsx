// The popover page: owns the usage queries, the refresh loop and the tray's figures, and lays
// out the header, the insight area, the breakdowns and the footer.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { accentById, applyAccent, type Accent } from "../foundation/accents";
import { pageNative, type Native } from "../foundation/bridge";
import { formatAgo } from "../foundation/dates";
import { defaultCurrency, type CurrencyInfo } from "../foundation/format";
import { formatTranslated, translateText, useCatalog } from "../foundation/i18n";
import { platformStore, usePlatform } from "../foundation/platform";
import { emptyQuotaState, quotaStore, type QuotaState } from "../foundation/quotaStore";
import {
  defaultSettings, fetchRefreshPlan, nextTheme, settingsStore, useAppearance, type AppSettings,
} from "../foundation/settingsStore";
import { applyTheme, readStored, writeStored } from "../foundation/storage";
import { errorText, realScheduler, subscribeEvent, type Scheduler } from "../foundation/storeKit";
import { trackEvent } from "../foundation/telemetry";
import { ConsentCard } from "../foundation/ConsentCard";
import { PayloadCache, queryKey } from "../foundation/usageCache";
import { ActivityBlock, ModelsBlock, PullRequestsBlock, TipsCard, ToolingBlock } from "./breakdown/Breakdown";
import { CliSetup } from "./frame/CliSetup";
import { Footer } from "./frame/Footer";
import { Hero } from "./frame/Hero";
import { PopoverHides } from "./frame/popups";
import {
  countPopoverOpen, EmptyProvider, ErrorToast, FetchErrorOverlay, LoadingOverlay, NoData, StarNudge,
} from "./frame/Overlays";
import { CliBanner, Header } from "./header/Header";
import { PeriodTabs, ScopeTabs } from "./header/Pickers";
import { ProviderTabs } from "./header/ProviderTabs";
import {
  CalendarInsight, ForecastInsight, InsightPills, InsightSkeleton, OptimizeInsight, PulseInsight, StatsInsight, TrendInsight,
} from "./insights/Insights";
import { exportNotice } from "./logic/exportNotice";
import { trendDayCount } from "./logic/history";
import { planSubject } from "./logic/pace";
import { dailyOf, num, type UsagePayload } from "./logic/payload";
import {
  createQueryRunner, currentQueryOf, effectiveScope, isStale, menubarQueryOf, progressQuery, selectConfig,
  selectDays, selectPeriod, selectProvider, selectScope, todayQuery, type CliStatus, type QueryPatch, type Selection,
} from "./logic/queries";
import { startRefreshLoop } from "./logic/refreshLoop";
import {
  exportStamp, isInsightMode, offeredInsights, periodTabLabels, pickedDaysLabel, providerTabLabel, providerTabsFor, shownInsight,
} from "./logic/tabs";
import { keepSelection, keptSelection } from "./logic/keptSelection";
import { createTraySender, isTokenMetric, trayOutputs } from "./logic/traySync";
import { useStillWorking } from "./logic/stillWorking";
import { startWatchdog, watchdogMessage } from "./logic/watchdog";
import { PlanInsight } from "./plan/PlanInsight";
import "./popover.css";

interface Budgets {
  cost: number | null;
  tokens: number | null;
}

// One cache per page, kept for the page's whole life.
const popoverCache = new PayloadCache<UsagePayload>();

export interface PopoverAppProps {
  native?: Native;
  scheduler?: Scheduler;
  cache?: PayloadCache<UsagePayload>;
}

export function PopoverApp({ native = pageNative, scheduler = realScheduler, cache = popoverCache }: PopoverAppProps = {}) {
  useAppearance();
  const catalog = useCatalog();
  const platform = usePlatform();

  const [sel, setSel] = useState<Selection>(keptSelection);
  useEffect(() => keepSelection(sel), [sel]);
  const [payload, setPayload] = useState<UsagePayload | null>(null);
  const [todayPayload, setTodayPayload] = useState<UsagePayload | null>(null);
  // The tray's payload with the query it answers: a render made just after the tray's period
  // changed must not take the old period's figure for the new one.
  const [menubarAnswer, setMenubarAnswer] = useState<{ key: string; payload: UsagePayload | null }>({
    key: "",
    payload: null,
  });
  const [currency, setCurrency] = useState<CurrencyInfo>(defaultCurrency);
  const [loadingKeys, setLoadingKeys] = useState<readonly string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [insight, setInsight] = useState(() => {
    const stored = readStored("insight");
    return isInsightMode(stored) ? stored : "trend";
  });
  const [cliStatus, setCliStatus] = useState<CliStatus | null>(null);
  const [checkingCli, setCheckingCli] = useState(false);
  const [appVersion, setAppVersion] = useState("");
  const [updatedAt, setUpdatedAt] = useState<number | null>(null);
  const [quota, setQuota] = useState<QuotaState>(emptyQuotaState);
  const [shown, setShown] = useState(false);
  const [hides, setHides] = useState(0);
  const [budgets, setBudgets] = useState<Budgets>({ cost: null, tokens: null });
  const [settings, setSettings] = useState<AppSettings>(defaultSettings);
  const [opens, setOpens] = useState(0);
  // The outcome of the user's last action (an export, a terminal, a menu command). It has a toast
  // of its own, shown in every state: on the setup screen or before any data there is neither a
  // data toast nor an overlay that could carry it.
  const [actionNote, setActionNote] = useState<{ tone: "error" | "notice"; text: string } | null>(null);

  const currentQuery = useMemo(() => currentQueryOf(sel), [sel]);
  const menubarQuery = useMemo(() => menubarQueryOf(settings), [settings]);
  const currentRef = useRef(currentQuery);
  currentRef.current = currentQuery;
  const currentKey = queryKey(currentQuery);
  const menubarRef = useRef(menubarQuery);
  menubarRef.current = menubarQuery;
  const settingsRef = useRef(settings);
  settingsRef.current = settings;

  const cliReady = !!cliStatus && cliStatus.found && cliStatus.compatible;
  const needsSetup = !!cliStatus && (!cliStatus.found || !cliStatus.compatible);
  // Events and timers fetch only for a tool that answered its version check.
  const cliReadyRef = useRef(cliReady);
  cliReadyRef.current = cliReady;
  const loading = loadingKeys.includes(currentKey);
  // The first version check: the page has nothing to show yet, and says so.
  const probing = cliStatus === null && checkingCli;
  const periodLabel = pickedDaysLabel(sel.pickedDays) ?? periodTabLabels[sel.period] ?? sel.period;
  const periodLabelRef = useRef(periodLabel);
  periodLabelRef.current = periodLabel;
  const tabs = providerTabsFor(todayPayload);
  const tokenMetric = isTokenMetric(settings.metric);
  const scope = effectiveScope(sel);

  const runner = useMemo(
    () =>
      createQueryRunner({
        native,
        cache,
        now: scheduler.now,
        current: () => currentRef.current,
        menubar: () => menubarRef.current,
        update: (p: QueryPatch) => {
          if ("payload" in p) setPayload(p.payload ?? null);
          if ("todayPayload" in p) setTodayPayload(p.todayPayload ?? null);
          if ("menubarPayload" in p)
            setMenubarAnswer({ key: queryKey(menubarRef.current), payload: p.menubarPayload ?? null });
          if ("loadingKeys" in p) setLoadingKeys(p.loadingKeys ?? []);
          if ("error" in p) setError(p.error ?? null);
          if ("updatedAt" in p) setUpdatedAt(p.updatedAt ?? null);
          if (p.cliStatus) setCliStatus(p.cliStatus);
        },
        quota: quotaStore,
      }),
    [native, cache, scheduler],
  );

  const checkCli = useCallback(async () => {
    setCheckingCli(true);
    try {
      const status = await native.invoke<CliStatus>("cli_status");
      setCliStatus(status);
      if (status.found && status.compatible) void runner.refreshAll({ includeOptimize: true, showOverlay: true });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setCheckingCli(false);
    }
  }, [native, runner]);

  const loadBudgets = useCallback(() => {
    native.invoke<Budgets>("daily_budgets").then(
      (b) => b && setBudgets({ cost: b.cost ?? null, tokens: b.tokens ?? null }),
      () => {},
    );
  }, [native]);

  // Mount: version, tool probe, stores, events and the Escape key.
  useEffect(() => {
    native.invoke<string>("app_version").then((v) => setAppVersion(String(v ?? "")), () => {});
    void checkCli();
    native.invoke<CurrencyInfo>("currency").then((c) => c && setCurrency(c), () => {});
    loadBudgets();
    const unSettings = settingsStore.subscribeSettings(setSettings);
    const unQuota = quotaStore.subscribeQuota(setQuota);
    const subs = [
      subscribeEvent(native, "tallyfox://refresh", () => void runner.manualRefresh()),
      subscribeEvent(native, "tallyfox://shown", () => {
        setShown(true);
        void platformStore.reload();
        trackEvent("popover_open");
        countPopoverOpen();
        setOpens((n) => n + 1);
        loadBudgets();
        void quotaStore.refreshQuotaIfDue(true).catch(() => {});
        const q = currentRef.current;
        if (!cliReadyRef.current) return;
        if (cache.get(q) === null || isStale(cache, q)) void runner.refreshAll({ includeOptimize: true, showOverlay: false });
      }),
      subscribeEvent(native, "tallyfox://hidden", () => {
        setShown(false);
        setHides((n) => n + 1);
      }),
      subscribeEvent<unknown>(native, "tallyfox://usage-progress", (p) => {
        const q = progressQuery(p);
        if (q) runner.noteOutput(q);
      }),
      subscribeEvent(native, "tallyfox://wake", () => {
        if (cliReadyRef.current && settingsRef.current.usageRefreshSeconds !== 0) {
          void runner.refreshAll({ includeOptimize: false, showOverlay: false });
        }
      }),
      subscribeEvent<Budgets | null>(native, "tallyfox://budget-changed", (b) => {
        if (b) setBudgets({ cost: b.cost ?? null, tokens: b.tokens ?? null });
      }),
      subscribeEvent<CurrencyInfo | null>(native, "tallyfox://currency-changed", (c) => {
        if (c) setCurrency(c);
        loadBudgets();
      }),
    ];
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      void native.invoke("hide_popover").catch(() => {});
    };
    window.addEventListener("keydown", onKey);
    return () => {
      unSettings();
      unQuota();
      for (const s of subs) s.dispose();
      window.removeEventListener("keydown", onKey);
    };
  }, [native, runner, checkCli, loadBudgets, cache]);

  // Query change: show what the cache has, then fetch when missing or stale.
  useEffect(() => {
    setError(null);
    const cached = cache.get(currentRef.current);
    setPayload(cached);
    if (!cliReady) return;
    if (cached === null) void runner.fetchQuery(currentRef.current, { includeOptimize: true, showOverlay: true });
    else if (isStale(cache, currentRef.current)) void runner.fetchQuery(currentRef.current, { includeOptimize: true, showOverlay: false });
  }, [currentKey, cliReady, cache, runner]);

  // The tray's query changed (its period or scope in the settings): the tray must not show the old
  // query's figure under the new label, so take what the cache has for the new one (or nothing)
  // and ask for it at once, whether the popover is shown or not and whatever the refresh mode.
  const menubarKey = queryKey(menubarQuery);
  useEffect(() => {
    setMenubarAnswer({ key: queryKey(menubarRef.current), payload: cache.get(menubarRef.current) });
    if (cliReadyRef.current) void runner.fetchQuery(menubarRef.current, { includeOptimize: false, showOverlay: false });
  }, [menubarKey, cache, runner]);

  // Refresh loop, paced by the native plan.
  const mode = settings.usageRefreshSeconds;
  useEffect(() => {
    if (!cliReady) return;
    return startRefreshLoop({
      scheduler,
      plan: () => fetchRefreshPlan(mode, shown, native),
      fire: () => {
        if (shown) void runner.refreshAll({ includeOptimize: true, showOverlay: false });
        else void runner.fetchQuery(menubarRef.current, { includeOptimize: false, showOverlay: false });
      },
    });
  }, [cliReady, shown, mode, scheduler, native, runner]);

  // Watchdog over a first load that shows the overlay without data.
  const watching = loading && payload === null && error === null && cliReady;
  useEffect(() => {
    if (!watching) return;
    return startWatchdog({
      scheduler,
      flightAge: () => cache.flightAge(currentRef.current),
      toolWriting: () => runner.showsOutput(currentRef.current),
      releaseFlight: () => cache.clearInFlight(currentRef.current),
      retry: () => void runner.fetchQuery(currentRef.current, { includeOptimize: false, showOverlay: true }),
      // The period on screen when it gives up, which is what the user is waiting for.
      giveUp: () => setError(watchdogMessage(periodLabelRef.current)),
    });
  }, [watching, scheduler, cache, runner]);

  // One state at a time: the setup screen stands alone, an error replaces the loading overlay.
  const overlay = needsSetup ? null : payload === null && error !== null ? "error" : loading || probing ? "loading" : null;
  const stillWorking = useStillWorking(overlay === "loading", scheduler);

  // Tray synchronisation.
  const sender = useMemo(
    () => createTraySender(native, formatTranslated, (text) => setActionNote({ tone: "error", text })),
    [native],
  );
  const menubarPayload = menubarAnswer.key === menubarKey ? menubarAnswer.payload : cache.peek(menubarQuery);
  const tray = trayOutputs(
    {
      menubarPayload, todayPayload, quota, currency,
      settings: { ...settings, trayBadge: settings.trayBadge },
      badgeCapable: platform.trayBadge,
      // A null badge before the settings arrive would hide the badge restored at start-up.
      settingsLoaded: settingsStore.hasDocument(),
    },
    translateText,
  );
  const textsKey = JSON.stringify([tray.tooltip, tray.usage, catalog]);
  useEffect(() => {
    void sender.sendTexts({ tooltip: tray.tooltip, usage: tray.usage });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [textsKey, sender]);
  const badgeKey = JSON.stringify(tray.badge);
  useEffect(() => {
    if (tray.badge) void sender.sendBadge(tray.badge);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [badgeKey, sender]);
  const severityKey = JSON.stringify([tray.severity, budgets]);
  useEffect(() => {
    void sender.sendSeverity(tray.severity);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [severityKey, sender]);

  // Callbacks.
  const fail = (e: unknown) => setActionNote({ tone: "error", text: errorText(e) });
  const openTerminal = (args: string[]) => void native.invoke("open_terminal_command", { args }).catch(fail);
  const connectClaude = () => void native.invoke("open_claude_login").catch(fail);
  const openSettings = (section = "general") => {
    trackEvent("settings_open", { pane: section.split("#")[0] || "general" });
    void native.invoke("open_settings_window", { section }).catch(fail);
  };
  // The store puts a refused change back; the reason shows where the click was.
  const saveSettings = (patch: Partial<AppSettings>) =>
    void settingsStore.patchSettings(patch).then((failed) => {
      if (failed !== null) setActionNote({ tone: "error", text: failed });
    });
  const onAccent = (accent: Accent) => {
    applyAccent(accent);
    saveSettings({ accent: accent.id });
  };
  const toggleTheme = () => {
    const theme = nextTheme(settings.theme);
    applyTheme(theme === "dark" || theme === "light" ? theme : null);
    saveSettings({ theme });
  };
  const trayBadgeOn = platform.trayBadge && settings.trayBadge;
  const selectInsight = (mode: string) => {
    setInsight(mode);
    writeStored("insight", mode);
  };

  const hasPlan = planSubject(quota, sel.provider) !== null;
  const modes = offeredInsights(hasPlan);
  const mode2 = shownInsight(insight, modes);
  const daily = dailyOf(payload);
  const current = payload?.current;
  const configs = payload?.claudeConfigs?.options ?? todayPayload?.claudeConfigs?.options ?? [];
  const providerEmpty = !!payload && sel.provider !== "all" && !(num(current?.cost) > 0) && !(num(current?.calls) > 0);
  const noData =
    !!payload && sel.provider === "all" && num(current?.calls) === 0 && num(current?.sessions) === 0 && daily.length === 0;
  const footnote = [appVersion ? `TallyFox v${appVersion}` : "TallyFox", updatedAt !== null ? `updated ${formatAgo(new Date(updatedAt))}` : null]
    .filter(Boolean)
    .join(" · ");

  const panel = () => {
    switch (mode2) {
      case "plan":
        return (
          <PlanInsight payload={payload} currency={currency} provider={sel.provider} quota={quota} onOpenTerminal={openTerminal} onConnectClaude={connectClaude} native={native} />
        );
      case "forecast":
        return payload ? <ForecastInsight days={daily} currency={currency} /> : <InsightSkeleton />;
      case "calendar":
        return payload ? <CalendarInsight days={daily} currency={currency} /> : <InsightSkeleton />;
      case "pulse":
        return payload && <PulseInsight payload={payload} currency={currency} />;
      case "stats":
        return payload && <StatsInsight payload={payload} currency={currency} period={sel.period} />;
      case "optimize":
        return payload && <OptimizeInsight payload={payload} currency={currency} />;
      default:
        // No figure before it is known: an empty history would read as a real "$0.00".
        if (!payload) return <InsightSkeleton />;
        return <TrendInsight days={daily} currency={currency} dayCount={trendDayCount(sel.period, sel.pickedDays, daily.length)} />;
    }
  };

  const view = (
    <main className={`popover${shown ? "" : " popover-hidden"}${platform.transparent === false ? " popover-opaque" : ""}`} data-view="popover">
      <Header quota={quota} showQuota={!needsSetup} accent={accentById(settings.accent)} onAccent={onAccent} animate={shown} />
      {!needsSetup && <ProviderTabs selected={sel.provider} onSelect={(id) => setSel((s) => selectProvider(s, id))} payload={todayPayload} currency={currency} quota={quota} />}
      <div className="main-wrap">
        <div className="main">
          {needsSetup && cliStatus ? (
            <CliSetup status={cliStatus} checking={checkingCli} onCheckAgain={() => void checkCli()} />
          ) : (
            <>
              <Hero
                payload={payload}
                currency={currency}
                periodLabel={periodLabel}
                isToday={sel.pickedDays.length === 0 && sel.period === "today"}
                dailyBudget={tokenMetric ? budgets.tokens : budgets.cost}
                metric={settings.metric}
                combinedScope={scope === "combined"}
                cursorSync={sel.provider === "cursor" || sel.provider === "cursor-agent" ? payload?.cursorSync : null}
                daysLabel={pickedDaysLabel(sel.pickedDays)}
              />
              <PeriodTabs
                selected={sel.period}
                days={sel.pickedDays}
                onSelect={(p) => setSel((s) => selectPeriod(s, p))}
                onSelectDays={(d) => setSel((s) => selectDays(s, d))}
              />
              <ScopeTabs
                scope={scope}
                onScope={(v) => setSel((s) => selectScope(s, v))}
                configs={configs}
                selectedConfigId={sel.claudeConfigSourceId}
                onConfig={(id) => setSel((s) => selectConfig(s, id))}
              />
              {providerEmpty ? (
                <EmptyProvider label={providerTabLabel(tabs, sel.provider)} period={sel.period} />
              ) : noData ? (
                <NoData onRefresh={() => void runner.manualRefresh()} />
              ) : (
                <>
                  <InsightPills selected={mode2} onSelect={selectInsight} modes={modes} />
                  <div id="insight-panel" role="tabpanel" aria-labelledby={`insight-tab-${mode2}`} className="insight-panel">
                    {panel()}
                  </div>
                  {payload?.current && (
                    <>
                      <ActivityBlock payload={payload} currency={currency} />
                      <ModelsBlock
                        models={current?.topModels ?? []}
                        inputTokens={num(current?.inputTokens)}
                        outputTokens={num(current?.outputTokens)}
                        cacheHitPercent={num(current?.cacheHitPercent)}
                        currency={currency}
                        unpricedModels={current?.unpricedModels ?? []}
                      />
                      <PullRequestsBlock payload={payload} currency={currency} />
                      <ToolingBlock payload={payload} currency={currency} />
                      <TipsCard payload={payload} currency={currency} onOpenTerminal={openTerminal} />
                    </>
                  )}
                </>
              )}
            </>
          )}
        </div>
        {overlay === "error" ? (
          <FetchErrorOverlay
            message={error ?? ""}
            periodLabel={periodLabel}
            onRetry={() => {
              setError(null);
              // Without a working tool there is nothing to fetch: look for it again instead.
              if (cliReadyRef.current) void runner.refreshAll({ includeOptimize: false, showOverlay: true });
              else void checkCli();
            }}
          />
        ) : overlay === "loading" ? (
          <LoadingOverlay periodLabel={periodLabel} stillWorking={stillWorking} />
        ) : null}
      </div>
      {error !== null && payload !== null && <ErrorToast message={error} onDismiss={() => setError(null)} />}
      {actionNote !== null && <ErrorToast tone={actionNote.tone} message={actionNote.text} onDismiss={() => setActionNote(null)} />}
      <Footer
        currency={currency}
        onCurrency={(code) =>
          void native.invoke<CurrencyInfo>("set_currency", { code }).then((c) => c && setCurrency(c), fail)
        }
        loading={loading}
        onRefresh={() => void runner.manualRefresh()}
        onExport={(format) =>
          void native.invoke("export_usage", { format, stamp: exportStamp(new Date()) }).then((r) => setActionNote({ tone: "notice", text: exportNotice(r) }), fail)
        }
        onOpenReport={() => openTerminal(["report"])}
        onToggleTheme={toggleTheme}
        onQuit={() => void native.invoke("quit_app").catch(() => {})}
        theme={settings.theme}
        trayBadge={platform.trayBadge ? trayBadgeOn : null}
        onToggleTrayBadge={() => saveSettings({ trayBadge: !trayBadgeOn })}
        onOpenSettings={() => openSettings()}
        footnote={footnote}
      />
      <div className="below">
        <ConsentCard />
        <CliBanner />
        <StarNudge opens={opens} />
      </div>
    </main>
  );
  // The popups close at a hide: the page outlives it, and a popup left open would greet the next show.
  return <PopoverHides.Provider value={hides}>{view}</PopoverHides.Provider>;
}
