// What the popover tells the user when things go wrong, against the mock native half: an action
// that fails says so in every state.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { Native } from "../foundation/bridge";
import { installMockNative, type MockNative } from "../foundation/testing/mockNative";
import { PayloadCache } from "../foundation/usageCache";
import { PopoverApp } from "./PopoverApp";

let mock: MockNative;
let native: Native;

function install() {
  const installed = installMockNative();
  mock = installed.mock;
  native = installed.page.native;
}

const missingTool =
  "No TallyFox CLI found: nothing on PATH, and no TallyFox desktop app to borrow one from. Install the desktop app, or run `npm install -g tallyfox`.";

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
