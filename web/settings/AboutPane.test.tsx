import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { sampleUpdateStatus } from "../foundation/testing/replies";
import type { UpdateStatus } from "../foundation/updateStore";
import { flush, renderSettings } from "./testing";

beforeEach(() => localStorage.clear());
afterEach(() => vi.useRealTimers());

const status = (changes: Partial<UpdateStatus>) => ({ ...sampleUpdateStatus, ...changes });
const about = (s: object, extra: Record<string, () => unknown> = {}) =>
  renderSettings({ settings_section: () => "about", check_updates: () => s, ...extra });
const updates = () => screen.getByRole("heading", { name: "Updates" }).closest("section") as HTMLElement;
const buttons = () => within(updates()).queryAllByRole("button").map((b) => b.textContent);

describe("About pane", () => {
  it.each<[string, Partial<UpdateStatus>, string[]]>([
    ["latest", {}, ["Check for Updates"]],
    ["store-managed", { storeManaged: true, updateAvailable: true, cliUpdateAvailable: true, latestCliVersion: "2.0.0" }, []],
    ["one-click update (the app button covers the CLI)", { updateAvailable: true, latestVersion: "1.0.0", cliUpdateAvailable: true, latestCliVersion: "2.0.0" }, ["Update", "Check for Updates"]],
    ["ready to install", { updateAvailable: true, latestVersion: "1.0.0", readyToInstall: true }, ["Restart to Update", "Check for Updates"]],
    [
      "manual route",
      { updateAvailable: true, latestVersion: "1.0.0", installRoute: "manual" },
      ["Download from GitHub", "Check for Updates", "Copy"],
    ],
    ["CLI only", { cliUpdateAvailable: true, latestCliVersion: "2.0.0" }, ["Check for Updates", "Update CLI"]],
  ])("buttons: %s", async (_n, changes, labels) => {
    await about(status(changes));
    expect(buttons()).toEqual(labels);
  });

  it("shows the version, the check time and the status line", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date((sampleUpdateStatus.checkedAt + 300) * 1000));
    await about(status({}));
    expect(screen.getAllByText("Version 0.9.28")).toHaveLength(2);
    expect(screen.getByText("Checked 5 min ago")).toBeTruthy();
    expect(screen.getByText("You are on the latest version (0.9.28).")).toBeTruthy();
  });

  it("records the action and runs it; a release page that did not open shows in a note", async () => {
    const { mock } = await about(status({ updateAvailable: true, latestVersion: "1.0.0", installRoute: "manual" }), {
      "plugin:opener|open_url": () => {
        throw "no browser";
      },
    });
    fireEvent.click(screen.getByRole("button", { name: "Download from GitHub" }));
    fireEvent.click(screen.getByRole("button", { name: "Check for Updates" }));
    await flush();
    expect(mock.callsOf("telemetry_track").map((c) => c.args)).toEqual([
      { name: "update_click", props: { action: "download" } },
      { name: "update_click", props: { action: "check" } },
    ]);
    expect(mock.callsOf("plugin:opener|open_url")[0]!.args["url"]).toBe(sampleUpdateStatus.releaseUrl);
    expect(mock.callsOf("check_updates").at(-1)!.args).toEqual({ force: true });
    expect(within(updates()).getByRole("alert").textContent).toBe("The release page did not open: no browser");
  });

  it("shows a restart that did not install in a note", async () => {
    await about(status({ updateAvailable: true, latestVersion: "1.0.0", readyToInstall: true }), {
      install_update: () => {
        throw "No downloaded update to install.";
      },
    });
    fireEvent.click(screen.getByRole("button", { name: "Restart to Update" }));
    await flush();
    expect(within(updates()).getByRole("alert").textContent).toBe("The update did not install: No downloaded update to install.");
    expect(buttons()).toEqual(["Restart to Update", "Check for Updates"]);
  });

  // Offline with an update held: the buttons keep the held status's action, and the install needs no network.
  it.each<[string, Partial<UpdateStatus>, string, string]>([
    ["a verified download", { readyToInstall: true }, "Restart to Update", "install_update"],
    ["the manual route", { installRoute: "manual" }, "Download from GitHub", "plugin:opener|open_url"],
  ])("a failed check over %s keeps its action", async (_n, changes, label, command) => {
    const held = status({ updateAvailable: true, latestVersion: "1.0.0", failureStage: "check", error: "offline", ...changes });
    const { mock } = await about(held, { install_update: () => null, "plugin:opener|open_url": () => null });
    const checks = mock.callsOf("check_updates").length;
    fireEvent.click(screen.getByRole("button", { name: label }));
    await flush();
    expect(mock.callsOf(command)).toHaveLength(1);
    expect(mock.callsOf("check_updates")).toHaveLength(checks);
    if (command === "plugin:opener|open_url") expect(mock.callsOf(command)[0]!.args["url"]).toBe(held.releaseUrl);
  });

  it("shows a failed check in the status line", async () => {
    await renderSettings({
      settings_section: () => "about#check",
      check_updates: () => {
        throw "command check_updates is not built yet";
      },
    });
    expect(screen.getByText("Check failed. command check_updates is not built yet")).toBeTruthy();
  });

  it("copies the command and reads Copied for 1.5 s", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await about(status({ updateAvailable: true, latestVersion: "1.0.0", installRoute: "manual" }));
    const copy = screen.getByRole("button", { name: `Copy ${sampleUpdateStatus.appUpdateCommand} to the clipboard` });
    fireEvent.click(copy);
    await flush();
    expect(writeText).toHaveBeenCalledWith(sampleUpdateStatus.appUpdateCommand);
    expect(copy.textContent).toBe("Copied");
    act(() => vi.advanceTimersByTime(1499));
    expect(copy.textContent).toBe("Copied");
    act(() => vi.advanceTimersByTime(1));
    expect(copy.textContent).toBe("Copy");
  });

  it("falls back to the editing command when the webview refuses the clipboard write, and stays Copy when both fail", async () => {
    Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new Error("NotAllowedError")) }, configurable: true });
    const exec = vi.fn(() => false);
    Object.defineProperty(document, "execCommand", { value: exec, configurable: true });
    await about(status({ updateAvailable: true, latestVersion: "1.0.0", installRoute: "manual" }));
    const copy = screen.getByRole("button", { name: /to the clipboard/ });
    fireEvent.click(copy);
    await flush();
    expect(exec).toHaveBeenCalledWith("copy");
    expect(copy.textContent).toBe("Copy");
    exec.mockReturnValue(true);
    fireEvent.click(copy);
    await flush();
    expect(copy.textContent).toBe("Copied");
    // The helper area is gone again.
    expect(document.querySelector("textarea")).toBeNull();
  });

  it("opens the project links", async () => {
    const { mock } = await about(status({}));
    const links = screen.getByRole("heading", { name: "Links" }).closest("section") as HTMLElement;
    for (const b of within(links).getAllByRole("button")) fireEvent.click(b);
    await flush();
    // The repository and the issues lie under the home the native side reports, like the releases page.
    expect(mock.callsOf("plugin:opener|open_url").map((c) => c.args["url"])).toEqual([
      "https://code.dunmarrow.dev/ravelinworks/tallyfox",
      "https://tallyfox.dev",
      "https://code.dunmarrow.dev/ravelinworks/tallyfox/issues",
    ]);
  });
});
