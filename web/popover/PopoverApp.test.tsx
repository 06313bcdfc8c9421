import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultCurrency } from "../foundation/format";
import type { Native } from "../foundation/bridge";
import { installMockNative, settle, type MockNative } from "../foundation/testing/mockNative";
import { PayloadCache } from "../foundation/usageCache";
import {
  CalendarInsight, ForecastInsight, OptimizeInsight, PulseInsight, StatsInsight, TrendInsight,
} from "./insights/Insights";
import { ActivityBlock, ModelsBlock, TipsCard, ToolingBlock } from "./breakdown/Breakdown";
import { Hero } from "./frame/Hero";
import type { UsagePayload } from "./logic/payload";
import { ClaudePlanPanel } from "./plan/PlanInsight";
import { PopoverApp } from "./PopoverApp";
import { emptyPayload, fullPayload } from "./testing/fixtures";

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

  it("Escape with a menu open closes only the menu", async () => {
    renderApp(fullPayload());
    await screen.findByText("$14.50");
    fireEvent.click(screen.getByRole("button", { name: "More" }));
    expect(screen.getByRole("menu")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    await settle();
    expect(mock.callsOf("hide_popover")).toHaveLength(0);
    fireEvent.keyDown(window, { key: "Escape" });
    await settle();
    expect(mock.callsOf("hide_popover")).toHaveLength(1);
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
    { name: "missing", status: { found: false, compatible: false, program: "tallyfox", error: "not on PATH" }, title: "Install the TallyFox CLI" },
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
