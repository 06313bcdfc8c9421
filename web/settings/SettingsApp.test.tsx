import { act, fireEvent, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { sampleUpdateStatus } from "../foundation/testing/replies";
import { flush, renderSettings } from "./testing";

beforeEach(() => {
  localStorage.clear();
  Element.prototype.scrollIntoView = vi.fn();
});

type Calls = { callsOf(c: string): Array<{ args: Record<string, unknown> }> };
const titles = (mock: Calls) => mock.callsOf("plugin:window|set_title").map((c) => c.args["value"]);
const forcedChecks = (mock: Calls) => mock.callsOf("check_updates").filter((c) => c.args["force"] === true).length;
const current = () => screen.getByRole("navigation", { name: "Settings sections" }).querySelector("[aria-current=page] .stg-row-name")?.textContent;

describe("settings window routing", () => {
  it("follows each section text and titles the window by the section asked for", async () => {
    const { mock } = await renderSettings({ settings_section: () => "codex" });
    expect(current()).toBe("Codex");
    const seen: Array<string | null | undefined> = [];
    for (const text of ["general#dock", "about#check", "", "nosuch", "#dock", "about#check#x"]) {
      act(() => mock.emit("tallyfox://settings-section", text));
      await flush();
      seen.push(current());
    }
    expect(seen).toEqual(["General", "About", "About", "General", "General", "About"]);
    expect(titles(mock)).toEqual([
      "General - TallyFox",
      "Codex - TallyFox",
      "General - TallyFox",
      "About - TallyFox",
      "Settings - TallyFox",
      "General - TallyFox",
      "About - TallyFox",
    ]);
    // Each "general#dock"-style arrival scrolled the dock group.
    expect(Element.prototype.scrollIntoView).toHaveBeenCalledTimes(2);
  });

  it("checks on every arrival of about#check, even with a status cached, and never on a re-render", async () => {
    const { mock, deps } = await renderSettings({ settings_section: () => "about#check" }, ({ deps }) => {
      deps.updates.publishUpdate({ status: { ...sampleUpdateStatus, installRoute: "oneClick", releaseUrl: "" } });
    });
    expect(forcedChecks(mock)).toBe(1);
    act(() => mock.emit("tallyfox://settings-section", "about#check"));
    await flush();
    act(() => mock.emit("tallyfox://settings-section", "about#check"));
    await flush();
    expect(forcedChecks(mock)).toBe(3);
    // A quota poll re-renders the pane; a sidebar click leaves the anchor behind.
    await act(() => deps.quota.refreshQuota());
    fireEvent.click(screen.getByRole("button", { name: /General/ }));
    fireEvent.click(screen.getByRole("button", { name: /About/ }));
    await flush();
    expect(forcedChecks(mock)).toBe(3);
    expect(screen.getByText(/You are on the latest version/)).toBeTruthy();
  });

  it("comes back to the section it showed when its page is loaded again, and a new window opens on General", async () => {
    const first = await renderSettings();
    fireEvent.click(screen.getByRole("button", { name: /About/ }));
    await flush();
    expect(current()).toBe("About");
    first.view.unmount();
    // The same view loaded again after its web process died: its session storage is still there.
    const again = await renderSettings();
    expect(current()).toBe("About");
    expect(titles(again.mock)[0]).toBe("About - TallyFox");
    again.view.unmount();
    sessionStorage.clear();  // a new window has a session of its own
    await renderSettings();
    expect(current()).toBe("General");
  });

  it("lists the fallback providers dimmed before the first quota reply, and searches them", async () => {
    await renderSettings({}, ({ mock }) => mock.hold("dock_quota"));
    const nav = screen.getByRole("navigation", { name: "Settings sections" });
    const rows = nav.querySelectorAll(".stg-row-btn-dim");
    expect(rows).toHaveLength(12);
    expect(within(nav).getByText("0 on")).toBeTruthy();
    fireEvent.change(screen.getByRole("searchbox", { name: "Search providers" }), { target: { value: "co" } });
    const names = [...nav.querySelectorAll(".stg-row-name")].map((e) => e.textContent);
    expect(names).toEqual(["General", "About", "Codex", "GitHub Copilot", "Command Code"]);
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "zzz" } });
    expect(within(nav).getByText("No provider matches that.")).toBeTruthy();
  });

  it("counts connected providers and marks them, once quota answers", async () => {
    await renderSettings();
    const nav = screen.getByRole("navigation", { name: "Settings sections" });
    expect(within(nav).getByText("1 on")).toBeTruthy();
    expect(within(nav).getAllByRole("img", { name: "Connected" })).toHaveLength(1);
    expect([...nav.querySelectorAll(".stg-row-name")].map((e) => e.textContent)).toEqual(["General", "About", "Claude", "Codex"]);
  });

  it.each([["general"], ["about"]])("a provider with the id %j never shares a section's pane or row: the section wins", async (id) => {
    await renderSettings({
      settings_section: () => id,
      dock_quota: () => ({
        state: "ready",
        providers: [
          { id, name: "Impostor", available: true, windows: [{ label: "Weekly", usedPct: 10 }] },
          { id: "codex", name: "Codex", available: false, windows: [] },
        ],
      }),
    });
    const nav = screen.getByRole("navigation", { name: "Settings sections" });
    expect(nav.querySelectorAll("[aria-current=page]")).toHaveLength(1);
    expect(current()).toBe(id === "general" ? "General" : "About");
    expect([...nav.querySelectorAll(".stg-row-name")].map((e) => e.textContent)).toEqual(["General", "About", "Codex"]);
    expect(document.querySelectorAll(".stg-detail > .stg-pane")).toHaveLength(1);
    expect(screen.queryByText(/Impostor quota comes from/)).toBeNull();
  });

  it("survives a provider id from the tool that names an object member", async () => {
    await renderSettings({
      settings_section: () => "__proto__",
      dock_quota: () => ({ state: "ready", providers: [{ id: "__proto__", name: "Odd", available: false, windows: [] }] }),
    });
    expect(current()).toBe("Odd");
    expect(screen.getByText("Sign in with the provider app or CLI, then click Retry.")).toBeTruthy();
    expect(screen.getByText(/Odd quota comes from the tallyfox CLI/)).toBeTruthy();
  });
});
