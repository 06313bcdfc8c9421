// What the popover tells the user when things go wrong or take long, against the mock native
// half: an action that fails says so in every state, a tool that answers no version is a failing
// tool, and a long run that keeps writing is waited for, once, with its data shown when it lands.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { defaultSettings, settingsStore } from "../foundation/settingsStore";
import type { Native } from "../foundation/bridge";
import { installMockNative, settle, type MockNative } from "../foundation/testing/mockNative";
import { PayloadCache } from "../foundation/usageCache";
import { stillWorkingText } from "./frame/Overlays";
import { setupErrorChars } from "./frame/CliSetup";
import { PopoverApp } from "./PopoverApp";
import { FakeScheduler } from "./testing/fakeScheduler";

let mock: MockNative;
let native: Native;

function install() {
  const installed = installMockNative();
  mock = installed.mock;
  native = installed.page.native;
}

const missingTool =
  "No TallyFox CLI found: nothing on PATH, and no TallyFox desktop app to borrow one from. Install the desktop app, or run `npm install -g tallyfox`.";
const today = { current: { cost: 76.73, calls: 689 } };
const installHint = /Check that the tallyfox CLI is installed/;

beforeEach(() => localStorage.clear());

describe("an action that fails", () => {
  const states: Array<[string, () => void, () => Promise<unknown>]> = [
    [
      "on the setup screen",
      () => mock.handle("cli_status", () => ({ found: false, compatible: false, program: "tallyfox", version: null, min_version: "0.9.9", error: missingTool })),
      () => screen.findByText("Install the TallyFox CLI"),
    ],
    ["while the tool's version is asked", () => mock.hold("cli_status"), () => screen.findByText("Loading Today…")],
    ["while the first report loads", () => mock.hold("fetch_payload"), () => waitFor(() => expect(mock.pending("fetch_payload")).toBe(1))],
  ];

  it.each(states)("%s says so, and leaves the screen as it was", async (_, arrange, ready) => {
    install();
    arrange();
    mock.fail("export_usage", missingTool);
    mock.fail("open_terminal_command", "No terminal program was found to open the report in");
    const { container } = render(<PopoverApp native={native} cache={new PayloadCache()} />);
    await ready();
    const before = container.querySelector(".main-wrap")!.innerHTML;

    fireEvent.click(screen.getByRole("button", { name: "Export" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "CSV (folder)" }));
    expect((await screen.findByRole("alert")).textContent).toContain(missingTool);
    expect(mock.callsOf("export_usage")).toHaveLength(1);

    fireEvent.click(screen.getByRole("button", { name: "Open Full Report" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("No terminal program was found"));
    expect(mock.callsOf("open_terminal_command").map((c) => c.args["args"])).toEqual([["report"]]);

    // The failure is the action's own: it never poses as a failed load of the period.
    expect(container.querySelector(".main-wrap")!.innerHTML).toBe(before);
    expect(container.textContent).not.toMatch(/Couldn't load/);
    fireEvent.click(within(screen.getByRole("alert")).getByRole("button", { name: "Dismiss" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });
});

describe("a popover setting that cannot be stored", () => {
  const fullDisk = "cannot write /home/u/.config/tallyfox/windows-settings.json: No space left on device";
  afterEach(() => settingsStore.publishSettings(defaultSettings));

  const brandAccent = () => document.documentElement.style.getPropertyValue("--brand-accent");
  const moreItem = async (name: string) => {
    fireEvent.click(screen.getByRole("button", { name: "More" }));
    return screen.findByRole("menuitem", { name });
  };

  it.each([
    ["the accent swatch", async () => {
      fireEvent.click(screen.getByRole("button", { name: "Change accent color" }));
      fireEvent.click(screen.getByRole("button", { name: "Pink" }));
    }, { accent: "pink" }],
    ["the theme item", async () => fireEvent.click(await moreItem("Switch to System Theme")), { theme: "system" }],
  ])("%s goes back to the stored value and the action message says why", async (_, click, patch) => {
    install();
    mock.fail("settings_patch", fullDisk);
    render(<PopoverApp native={native} cache={new PayloadCache()} />);
    await act(async () => mock.emit("tallyfox://settings-changed", { accent: "blue", theme: "dark" }));
    await waitFor(() => expect(brandAccent()).toBe("#0A84FF"));

    await click();
    expect((await screen.findByRole("alert")).textContent).toContain(fullDisk);
    expect(mock.callsOf("settings_patch").map((c) => c.args["patch"])).toEqual([patch]);
    expect(brandAccent()).toBe("#0A84FF");
    expect(document.documentElement.dataset["theme"]).toBe("dark");
    expect(await moreItem("Switch to System Theme")).toBeTruthy();
  });
});

describe("the setup screen", () => {
  it("names an outdated tool's version, not the whole line it printed", async () => {
    install();
    mock.handle("cli_status", () => ({ found: true, compatible: false, program: "/usr/bin/tallyfox", version: "tallyfox 0.9.8", min_version: "0.9.9", error: null }));
    render(<PopoverApp native={native} cache={new PayloadCache()} />);
    expect(await screen.findByText("This app needs tallyfox 0.9.9 or newer; version 0.9.8 was found.")).toBeTruthy();
  });

  it("shows a tool that answers no version as failing, its text cut to a readable length", async () => {
    install();
    // What the native check says of a tool whose --version floods a line of "x" without a break,
    // here with a long error output behind it as an exit can carry.
    const error = `tallyfox CLI answered --version without a version number: ${"x".repeat(64)}…\n${"y".repeat(30_000)}`;
    mock.handle("cli_status", () => ({ found: false, compatible: false, program: "/usr/bin/tallyfox", version: null, min_version: "0.9.9", error }));
    const { container } = render(<PopoverApp native={native} cache={new PayloadCache()} />);
    expect(await screen.findByText("The TallyFox CLI isn't working")).toBeTruthy();
    expect(container.textContent).not.toMatch(/Update the TallyFox CLI|npm install/);
    const shown = container.querySelector(".setup-error")!.textContent!;
    expect(shown.startsWith(`tallyfox CLI answered --version without a version number: ${"x".repeat(64)}…`)).toBe(true);
    expect(shown).toHaveLength(setupErrorChars + 1);
    expect(shown.endsWith("y…")).toBe(true);
    expect(mock.callsOf("fetch_payload")).toHaveLength(0);
  });
});

describe("a long history", () => {
  // The query as the native side names it in its progress events: the request's own arguments.
  const progressOf = (args: Record<string, unknown>) => ({
    period: args["period"], provider: args["provider"], days: args["days"], scope: args["scope"], claudeConfigSource: args["claudeConfigSource"],
  });

  async function start() {
    install();
    const clock = new FakeScheduler(Date.now());
    mock.hold("fetch_payload");
    mock.handle("fetch_payload", () => today);
    const page = render(<PopoverApp native={native} scheduler={clock} cache={new PayloadCache(clock.now)} />);
    await waitFor(() => expect(mock.pending("fetch_payload")).toBe(1));
    expect(await screen.findByText("Loading Today…")).toBeTruthy();
    return { clock, ...page };
  }

  it("that the tool keeps working on is waited for: one run, no install hint, its data as soon as it is in", async () => {
    const { clock, container } = await start();
    const progress = progressOf(mock.callsOf("fetch_payload")[0]!.args);
    // A progress event a second for well over five minutes, past every firing of the watchdog.
    for (let second = 1; second <= 330; second++) {
      act(() => {
        mock.emit("tallyfox://usage-progress", progress);
        clock.advance(1_000);
      });
      await settle();
      if (second % 15 === 0) {
        expect(container.textContent).not.toMatch(installHint);
        expect(screen.getByText(stillWorkingText)).toBeTruthy();
      }
    }
    expect(mock.callsOf("fetch_payload")).toHaveLength(1);
    expect(screen.getByText("Loading Today…")).toBeTruthy();

    await act(async () => mock.release("fetch_payload"));
    expect(await screen.findByText("$76.73")).toBeTruthy();
    expect(container.querySelector(".overlay")).toBeNull();
    expect(container.textContent).not.toMatch(installHint);
  });

  it("from a silent tool is asked again, and the first answer takes the overlay away at once", async () => {
    const { clock, container } = await start();
    const progress = progressOf(mock.callsOf("fetch_payload")[0]!.args);
    // Another query's run writing says nothing about this one.
    for (let second = 1; second <= 180; second++) {
      act(() => {
        mock.emit("tallyfox://usage-progress", { ...progress, period: "week" });
        clock.advance(1_000);
      });
      await settle();
    }
    // The watchdog took the silent run for stuck and started another; then the first one answers.
    expect(mock.pending("fetch_payload")).toBe(2);
    await act(async () => mock.release("fetch_payload"));
    expect(await screen.findByText("$76.73")).toBeTruthy();
    expect(container.querySelector(".overlay")).toBeNull();
    const refresh = screen.getByRole("button", { name: "Refresh" }) as HTMLButtonElement;
    expect(refresh.disabled).toBe(false);
  });
});
