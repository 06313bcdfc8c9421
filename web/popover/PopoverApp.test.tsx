import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultCurrency } from "../foundation/format";
import type { Native } from "../foundation/bridge";
import { installMockNative, settle, type MockNative } from "../foundation/testing/mockNative";
import { defaultSettings, settingsStore } from "../foundation/settingsStore";
import { PayloadCache } from "../foundation/usageCache";
import {
  CalendarInsight, ForecastInsight, OptimizeInsight, PulseInsight, StatsInsight, TrendInsight,
} from "./insights/Insights";
import { ActivityBlock, ModelsBlock, TipsCard, ToolingBlock } from "./breakdown/Breakdown";
import { Hero } from "./frame/Hero";
import type { UsagePayload } from "./logic/payload";
import { ClaudePlanPanel } from "./plan/PlanInsight";
import { PopoverApp } from "./PopoverApp";
import { stillWorkingText } from "./frame/Overlays";
import { stillWorkingAfterMs } from "./logic/stillWorking";
import { FakeScheduler } from "./testing/fakeScheduler";
import { emptyPayload, fullPayload } from "./testing/fixtures";

// Every tray text the page computes, including those a newer one overtakes before they are sent.
const computedTrayTexts = vi.hoisted(() => [] as unknown[]);
vi.mock("./logic/traySync", async (importOriginal) => {
  const real = await importOriginal<typeof import("./logic/traySync")>();
  return {
    ...real,
    createTraySender: (...args: Parameters<typeof real.createTraySender>) => {
      const sender = real.createTraySender(...args);
      return {
        ...sender,
        sendTexts: (out: Parameters<typeof sender.sendTexts>[0]) => {
          computedTrayTexts.push(out);
          return sender.sendTexts(out);
        },
      };
    },
  };
});

/** Runs `fn` the way a native event reaches the page: outside act, so React renders and runs its
 * effects in its own later turns, as in the app, rather than all at once at the end of a batch. */
function outsideAct(fn: () => void) {
  const scope = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
  const before = scope.IS_REACT_ACT_ENVIRONMENT;
  scope.IS_REACT_ACT_ENVIRONMENT = false;
  try {
    fn();
  } finally {
    scope.IS_REACT_ACT_ENVIRONMENT = before;
  }
}

function noBadText(container: HTMLElement) {
  const text = container.textContent ?? "";
  expect(text).not.toMatch(/NaN|undefined|Infinity|\[object/);
}

let mock: MockNative;
let pageNative: Native;

function install() {
  const installed = installMockNative();
  mock = installed.mock;
  pageNative = installed.page.native;
}

function renderApp(payload: UsagePayload) {
  install();
  mock.handle("fetch_payload", () => payload);
  const page = render(<PopoverApp native={pageNative} cache={new PayloadCache()} />);
  return page;
}

beforeEach(() => {
  localStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("the popover with the full fixture", () => {
  it("renders the hero, every insight panel and every block without NaN or undefined", async () => {
    const { container } = renderApp(fullPayload());
    await screen.findByText("$14.50");
    for (const block of ["Activity", "Models", "Pull requests", "Tooling", "Tips for you"]) {
      expect(screen.getByText(block)).toBeTruthy();
    }
    const pills = screen.getAllByRole("tab").map((t) => t.textContent);
    expect(pills).toEqual(["Trend", "Forecast", "Calendar", "Pulse", "Stats", "Optimize"]);
    for (const name of pills) {
      fireEvent.click(screen.getByRole("tab", { name: name! }));
      const panel = container.querySelector("#insight-panel")!;
      expect(panel.getAttribute("aria-labelledby")).toBe(`insight-tab-${name!.toLowerCase()}`);
      expect(panel.textContent!.length).toBeGreaterThan(10);
      noBadText(container);
    }
    expect(localStorage.getItem("tallyfox.insight")).toBe("optimize");
  });

  it("offers Plan for Claude and shows the plan from plan_usage", async () => {
    renderApp(fullPayload());
    await screen.findByText("$14.50");
    fireEvent.click(screen.getByRole("button", { name: /^Claude/ }));
    fireEvent.click(await screen.findByRole("tab", { name: "Plan" }));
    expect(await screen.findByText("Max 5x")).toBeTruthy();
  });

  it("keeps the tray in step: tooltip and usage item carry the hero's figure", async () => {
    renderApp(fullPayload());
    expect(await screen.findByText("~$14.50", { selector: ".hero-amount" })).toBeTruthy();
    await waitFor(() => expect(mock.callsOf("set_tray_usage").at(-1)?.args["text"]).toBe("Today · ~$14.50 · 1234 calls"));
    expect(mock.callsOf("set_tray_usage")[0]!.args["text"]).toBe("Today · no usage yet");
    expect(mock.callsOf("set_tray_tooltip").map((c) => c.args["text"])).toEqual(["TallyFox · ~$14.50"]);
    // Once the settings document is in, the badge follows the setting (off by default).
    await waitFor(() => expect(mock.callsOf("set_tray_badge").at(-1)?.args).toEqual({ text: null, muted: false }));
  });

  it("comes back to its provider and period when its page is loaded again", async () => {
    const first = renderApp(fullPayload());
    await screen.findByText("$14.50");
    fireEvent.click(screen.getByRole("button", { name: /^Claude/ }));
    fireEvent.click(screen.getByRole("radio", { name: "7D" }));
    await waitFor(() => expect(mock.callsOf("fetch_payload").at(-1)?.args).toMatchObject({ period: "week", provider: "claude" }));
    first.unmount();
    // The same view loaded again after its web process died: its session storage is still there.
    renderApp(fullPayload());
    await screen.findAllByText(/\$/);
    expect(screen.getByRole("radio", { name: "7D" }).getAttribute("aria-checked")).toBe("true");
    await waitFor(() => expect(mock.callsOf("fetch_payload").map((c) => [c.args["period"], c.args["provider"]])).toContainEqual(["week", "claude"]));
  });

  // Every popup of the popover: its opener and what it shows while open.
  const popups = [
    { name: "the More menu", opener: () => screen.getByRole("button", { name: "More" }), popup: () => screen.queryByRole("menu") },
    { name: "the day picker", opener: () => screen.getByRole("button", { name: "Pick days" }), popup: () => screen.queryByRole("dialog", { name: "Pick days" }) },
    { name: "the config picker", opener: () => screen.getByTitle("Claude config"), popup: () => screen.queryByRole("menu") },
  ];

  it.each(popups)("Escape with $name open closes only it; the next Escape hides the popover", async ({ opener, popup }) => {
    renderApp(fullPayload());
    await screen.findByText("$14.50");
    fireEvent.click(opener());
    expect(popup()).toBeTruthy();
    // From where the focus is when the popup opens, as a key press reaches the page.
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    expect(popup()).toBeNull();
    expect(opener().getAttribute("aria-expanded")).toBe("false");
    await settle();
    expect(mock.callsOf("hide_popover")).toHaveLength(0);
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    await settle();
    expect(mock.callsOf("hide_popover")).toHaveLength(1);
  });

  it.each(popups)("$name left open at a hide is closed when the popover is shown again", async ({ opener, popup }) => {
    renderApp(fullPayload());
    act(() => mock.emit("tallyfox://shown", null));
    await screen.findByText("$14.50");
    fireEvent.click(opener());
    expect(popup()).toBeTruthy();
    act(() => mock.emit("tallyfox://hidden", null));
    act(() => mock.emit("tallyfox://shown", null));
    await settle();
    expect(popup()).toBeNull();
    expect(opener().getAttribute("aria-expanded")).toBe("false");
    // And it opens again as before.
    fireEvent.click(opener());
    expect(popup()).toBeTruthy();
  });

  it("exports with a 17-character stamp and shows a failed action in the toast", async () => {
    renderApp(fullPayload());
    mock.fail("export_usage", "could not write the export");
    await screen.findByText("$14.50");
    fireEvent.click(screen.getByRole("button", { name: "Export" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "JSON" }));
    expect(await screen.findByText("could not write the export")).toBeTruthy();
    expect(String(mock.callsOf("export_usage")[0]!.args["stamp"])).toMatch(/^\d{4}-\d\d-\d\d-\d{6}$/);
    expect(screen.getByText("$14.50")).toBeTruthy();
  });
});

describe("the empty fixture", () => {
  it("shows the no-data screen with the watched locations", async () => {
    const { container } = renderApp(emptyPayload);
    await screen.findByText("No session data yet");
    expect(screen.getByText("~/.claude/projects")).toBeTruthy();
    noBadText(container);
  });

  it("renders every panel and block over an empty history, trend of 0 days included", () => {
    const now = new Date(2030, 0, 1, 12);
    const { container } = render(
      <div>
        <Hero payload={emptyPayload} currency={defaultCurrency} periodLabel="6M" isToday={false} dailyBudget={null} metric="cost" combinedScope={false} />
        <TrendInsight days={[]} currency={defaultCurrency} dayCount={0} now={now} />
        <ForecastInsight days={[]} currency={defaultCurrency} now={now} />
        <CalendarInsight days={[]} currency={defaultCurrency} now={now} />
        <PulseInsight payload={emptyPayload} currency={defaultCurrency} />
        <StatsInsight payload={emptyPayload} currency={defaultCurrency} period="lifetime" now={now} />
        <OptimizeInsight payload={emptyPayload} currency={defaultCurrency} />
        <ActivityBlock payload={emptyPayload} currency={defaultCurrency} />
        <ModelsBlock models={[]} inputTokens={0} outputTokens={0} cacheHitPercent={0} currency={defaultCurrency} unpricedModels={[]} />
        <ToolingBlock payload={emptyPayload} currency={defaultCurrency} />
        <TipsCard payload={emptyPayload} currency={defaultCurrency} onOpenTerminal={() => {}} />
      </div>,
    );
    noBadText(container);
    expect(screen.getByText("Last 0 days")).toBeTruthy();
    expect(screen.getByText("Nothing to optimize in this period. No retries and no calls that a cheaper model would have handled.")).toBeTruthy();
  });

  it("a combined 0 stays 0 in the hero instead of falling back to local", () => {
    const payload: UsagePayload = {
      current: { cost: 9, calls: 3 },
      combined: { combined: { cost: 0, calls: 0, reachableCount: 1, deviceCount: 2 }, perDevice: [] },
    };
    render(<Hero payload={payload} currency={defaultCurrency} periodLabel="7D" isToday={false} dailyBudget={null} metric="cost" combinedScope />);
    expect(screen.getByText("$0.00")).toBeTruthy();
    expect(screen.getByText("0 calls")).toBeTruthy();
    expect(screen.getByText("Combined · 7D")).toBeTruthy();
  });
});

describe("setup screen", () => {
  it.each([
    {
      name: "missing",
      status: { found: false, compatible: false, program: "tallyfox", error: "TallyFox CLI not found (tallyfox is not on PATH). Install it with `npm install -g tallyfox`." },
      title: "Install the TallyFox CLI",
    },
    {
      name: "outdated",
      status: { found: true, compatible: false, version: "0.8.0", min_version: "1.0.0", program: "/usr/bin/tallyfox" },
      title: "Update the TallyFox CLI",
    },
  ])("$name tool", async ({ status, title }) => {
    install();
    mock.handle("cli_status", () => status);
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    render(<PopoverApp native={pageNative} cache={new PayloadCache()} />);
    expect(await screen.findByText(title)).toBeTruthy();
    expect(mock.callsOf("fetch_payload")).toHaveLength(0);
    expect(screen.queryByRole("navigation", { name: "Provider" })).toBeNull();
    if (status.found) expect(screen.getByText("This app needs tallyfox 1.0.0 or newer; version 0.8.0 was found.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    expect(await screen.findByRole("button", { name: "Copied" })).toBeTruthy();
    expect(writeText).toHaveBeenCalledWith("npm install -g tallyfox");
  });

  it("a missing-tool fetch error turns a ready popover into the setup screen", async () => {
    install();
    let probes = 0;
    mock.handle("cli_status", () => (probes++ === 0 ? { found: true, compatible: true } : { found: false, compatible: false }));
    mock.fail("fetch_payload", "No TallyFox CLI found. Install it with npm.");
    render(<PopoverApp native={pageNative} cache={new PayloadCache()} />);
    expect(await screen.findByText("Install the TallyFox CLI")).toBeTruthy();
    expect(screen.queryByText(/No TallyFox CLI found/)).toBeNull();
  });
});

describe("Claude plan panel", () => {
  function renderPlan() {
    install();
    const connect = vi.fn();
    const utils = render(
      <ClaudePlanPanel payload={fullPayload()} currency={defaultCurrency} quotaWindows={[]} onOpenTerminal={() => {}} onConnectClaude={connect} native={pageNative} />,
    );
    return { connect, ...utils };
  }

  it("a reload keeps the plan on screen; a failed one replaces it", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    renderPlan();
    expect(await screen.findByText("Max 5x")).toBeTruthy();
    expect(screen.getByText(/Save ~\$1\.90/)).toBeTruthy();
    mock.hold("plan_usage");
    await act(async () => vi.advanceTimersByTime(300_000));
    expect(screen.getByText("Max 5x")).toBeTruthy();
    expect(screen.queryByText("Loading your plan...")).toBeNull();
    await act(async () => mock.release("plan_usage", { value: { state: "failed", message: "token expired" } }));
    await settle();
    expect(await screen.findByText("Couldn't load plan data")).toBeTruthy();
    expect(screen.getByText("token expired")).toBeTruthy();
  });

  it.each([
    [{ state: "no_credentials" }, "No Claude subscription connected", "Connect Claude"],
    [{ state: "failed", message: "401 from the usage endpoint" }, "Couldn't load plan data", "Reconnect Claude"],
  ])("%j shows its state and connects", async (reply, title, button) => {
    const { connect } = (() => {
      install();
      mock.handle("plan_usage", () => reply);
      const c = vi.fn();
      render(<ClaudePlanPanel payload={null} currency={defaultCurrency} quotaWindows={[]} onOpenTerminal={() => {}} onConnectClaude={c} native={pageNative} />);
      return { connect: c };
    })();
    expect(await screen.findByText(title)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: button }));
    expect(connect).toHaveBeenCalled();
    mock.handle("plan_usage", () => ({ state: "ok", tier: "Pro", windows: [] }));
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(await screen.findByText("Pro")).toBeTruthy();
  });

  it("a rejected call shows its text", async () => {
    install();
    mock.fail("plan_usage");
    render(<ClaudePlanPanel payload={null} currency={defaultCurrency} quotaWindows={[]} onOpenTerminal={() => {}} onConnectClaude={() => {}} native={pageNative} />);
    expect(await screen.findByText("command plan_usage is not built yet")).toBeTruthy();
  });
});

describe("figures that belong to their query", () => {
  const today = { current: { cost: 76.73, calls: 689 } };
  const week = { current: { cost: 418.54, calls: 4000 } };
  const byPeriod = (args: Record<string, unknown>) => (args["period"] === "week" ? week : today);
  const lastText = (cmd: string) => mock.callsOf(cmd).at(-1)?.args["text"];

  afterEach(() => settingsStore.publishSettings(defaultSettings));

  it("the tray takes up a new period at once, hidden and in Manual, and never shows the old figure under it", async () => {
    install();
    mock.handle("fetch_payload", byPeriod);
    render(<PopoverApp native={pageNative} cache={new PayloadCache()} />);
    await waitFor(() => expect(lastText("set_tray_usage")).toBe("Today · $76.73 · 689 calls"));

    mock.hold("fetch_payload");
    const usageBefore = mock.callsOf("set_tray_usage").length;
    const tooltipBefore = mock.callsOf("set_tray_tooltip").length;
    const computedBefore = computedTrayTexts.length;
    // As in the app: the event comes in outside any React batch, so each render's texts go out in
    // its own turn, before the next render can overtake them.
    outsideAct(() => mock.emit("tallyfox://settings-changed", { menubarPeriod: "week", usageRefreshSeconds: 0 }));
    // Asked for at once, without the popover shown and without a refresh loop to wait for.
    await waitFor(() =>
      expect(mock.callsOf("fetch_payload").map((c) => [c.args["period"], c.args["includeOptimize"]])).toContainEqual(["week", false]),
    );
    await waitFor(() => expect(lastText("set_tray_usage")).toBe("Week · no usage yet"));
    outsideAct(() => mock.release("fetch_payload"));
    await waitFor(() => expect(lastText("set_tray_usage")).toBe("Week · $418.54 · 4000 calls"));
    await waitFor(() => expect(lastText("set_tray_tooltip")).toBe("TallyFox · $418.54/wk"));
    // What the tray was told since the change: something, and never the old period's figure.
    const sent = [
      ...mock.callsOf("set_tray_usage").slice(usageBefore),
      ...mock.callsOf("set_tray_tooltip").slice(tooltipBefore),
    ].map((c) => `${c.cmd}: ${String(c.args["text"])}`);
    expect(sent.length).toBeGreaterThan(0);
    expect(sent.filter((t) => t.includes("76.73") || t.includes("689"))).toEqual([]);
    // Not even computed: a slow machine could send a text that a faster one sees overtaken.
    const computed = computedTrayTexts.slice(computedBefore).map((t) => JSON.stringify(t));
    expect(computed.length).toBeGreaterThan(0);
    expect(computed.filter((t) => t.includes("76.73"))).toEqual([]);

    // Back to Today: the cached figure stands at once, and a fresh one is asked for.
    const fetches = mock.callsOf("fetch_payload").length;
    await act(async () => mock.emit("tallyfox://settings-changed", { menubarPeriod: "today", usageRefreshSeconds: 0 }));
    await waitFor(() => expect(lastText("set_tray_usage")).toBe("Today · $76.73 · 689 calls"));
    expect(mock.callsOf("fetch_payload").slice(fetches).map((c) => c.args["period"])).toEqual(["today"]);
  });

  it("the overlay belongs to the query that asked: going back to a fresh cached period clears it", async () => {
    install();
    mock.handle("fetch_payload", byPeriod);
    const { container } = render(<PopoverApp native={pageNative} cache={new PayloadCache()} />);
    await screen.findByText("$76.73");
    mock.hold("fetch_payload");
    fireEvent.click(screen.getByRole("radio", { name: "7D" }));
    expect(await screen.findByText("Loading 7D…")).toBeTruthy();
    const refresh = () => screen.getByRole("button", { name: "Refresh" }) as HTMLButtonElement;
    expect(refresh().disabled).toBe(true);

    fireEvent.click(screen.getByRole("radio", { name: "Today" }));
    expect(screen.getByText("$76.73")).toBeTruthy();
    expect(container.querySelector(".overlay")).toBeNull();
    expect(refresh().disabled).toBe(false);

    // Back to the period still in flight: its overlay is back, until its reply lands.
    fireEvent.click(screen.getByRole("radio", { name: "7D" }));
    expect(await screen.findByText("Loading 7D…")).toBeTruthy();
    fireEvent.click(screen.getByRole("radio", { name: "Today" }));
    await act(async () => mock.release("fetch_payload"));
    await settle();
    expect(container.querySelector(".overlay")).toBeNull();
    fireEvent.click(screen.getByRole("radio", { name: "7D" }));
    expect(await screen.findByText("$418.54")).toBeTruthy();
    expect(container.querySelector(".overlay")).toBeNull();
    expect(refresh().disabled).toBe(false);
  });

  it("shows no figure before one is known, and says so when the tool keeps working", async () => {
    install();
    const clock = new FakeScheduler(Date.now());
    mock.hold("cli_status");
    mock.handle("fetch_payload", () => today);
    const { container } = render(<PopoverApp native={pageNative} scheduler={clock} cache={new PayloadCache()} />);
    expect(await screen.findByText("Loading Today…")).toBeTruthy();
    expect(container.textContent).not.toMatch(/\$/);
    expect(screen.getAllByRole("img", { name: "Loading" }).length).toBeGreaterThanOrEqual(2); // hero and trend
    expect(screen.queryByText(stillWorkingText)).toBeNull();
    act(() => clock.advance(stillWorkingAfterMs - 1));
    expect(screen.queryByText(stillWorkingText)).toBeNull();
    act(() => clock.advance(1));
    expect(await screen.findByText(stillWorkingText)).toBeTruthy();

    // The tool answered its version; the first report is slow too: the overlay and its note stay.
    mock.hold("fetch_payload");
    await act(async () => mock.release("cli_status", { value: { found: true, compatible: true, program: "tallyfox", version: "tallyfox 1.4.2" } }));
    await settle();
    expect(screen.getByText("Loading Today…")).toBeTruthy();
    expect(screen.getByText(stillWorkingText)).toBeTruthy();
    expect(container.textContent).not.toMatch(/\$/);
    while (mock.pending("fetch_payload") > 0) await act(async () => mock.release("fetch_payload"));
    expect(await screen.findByText("$76.73")).toBeTruthy();
    expect(container.querySelector(".overlay")).toBeNull();
  });

  it("a tool that is there but fails shows its error alone, never the install guide, and nothing fetches", async () => {
    install();
    const failing = {
      found: false, compatible: false, program: "/usr/local/bin/tallyfox", version: null, min_version: "0.9.9",
      error: "tallyfox CLI exited exit code: 1: error: could not read session store",
    };
    mock.handle("cli_status", () => failing);
    const { container } = render(<PopoverApp native={pageNative} cache={new PayloadCache()} />);
    expect(await screen.findByText("The TallyFox CLI isn't working")).toBeTruthy();
    expect(screen.getByText(failing.error)).toBeTruthy();
    act(() => {
      mock.emit("tallyfox://shown", null);
      mock.emit("tallyfox://wake", { locked: false, displayOff: false });
    });
    await settle();
    expect(mock.callsOf("fetch_payload")).toHaveLength(0);
    expect(container.textContent).not.toMatch(/not installed|npm install/);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(container.querySelector(".overlay")).toBeNull();

    mock.handle("cli_status", () => ({ found: true, compatible: true, program: "/usr/local/bin/tallyfox", version: "tallyfox 1.4.2" }));
    mock.handle("fetch_payload", () => today);
    fireEvent.click(screen.getByRole("button", { name: "Check again" }));
    expect(await screen.findByText("$76.73")).toBeTruthy();
  });
});
