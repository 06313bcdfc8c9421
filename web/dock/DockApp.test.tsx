import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createQuotaStore } from "../foundation/quotaStore";
import { MockNative, settle } from "../foundation/testing/mockNative";
import { DockApp } from "./DockApp";
import { createDockController } from "./interaction";
import { createDockPrefsClient } from "./prefs";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

// The dock's view over the mock native half, its controller without motion, once settled.
async function renderDock(mock: MockNative) {
  const page = mock.connect("dock");
  const ctl = createDockController({
    native: page.native,
    prefs: createDockPrefsClient(page.native),
    quota: createQuotaStore({ native: page.native, settings: { subscribeSettings: () => () => {} } }),
    motionAllowed: () => false,
  });
  const view = render(<DockApp controller={ctl} />);
  await act(async () => settle(40));
  return { ctl, view };
}

describe("DockApp", () => {
  it("draws a ring per listed row, '--' for a bad percent, and survives malformed rows", async () => {
    const mock = new MockNative({
      dock_quota: () => ({
        state: "ready",
        providers: [
          7, null,
          { id: "claude", available: true, windows: [{ label: "Weekly", usedPct: 71 }] },
          { id: "codex", available: true, windows: "broken" },
          { id: "kimi", available: true, windows: [{ label: "Weekly", usedPct: "n/a" }] },
        ],
        claudeProfiles: null,
      }),
    });
    mock.dockDocument = { providers: ["claude", "codex", "kimi"], manualSelection: true, keepExpanded: true };
    const { ctl, view } = await renderDock(mock);
    const rows = [...view.container.querySelectorAll(".dock-row")];
    expect(rows.map((r) => [r.getAttribute("aria-label"), r.querySelector(".dock-pct")?.textContent])).toEqual([
      ["Claude usage", "71%"],
      ["Codex usage", "--"],
      ["Kimi usage", "--"],
    ]);
    expect(view.container.querySelectorAll(".dock-ring-empty")).toHaveLength(2);
    expect(view.container.querySelector(".dock-ring-arc")?.getAttribute("stroke-dasharray")).toBe("71.00 100");
    expect(view.container.querySelector("[data-view='dock']")?.getAttribute("data-presence")).toBe("present");
  });

  it("tells of a keyring that stayed locked with its unlock, and shows the key's use as soon as the keyring answers", async () => {
    const locked = "The keyring stayed locked, so the API key kept in it could not be read.";
    const mock = new MockNative({
      dock_quota: () => ({
        state: "ready",
        providers: [{ id: "zai", name: "Z.ai", available: false, error: "No API key configured", windows: [] }],
        claudeProfiles: null,
        keyringLocked: locked,
      }),
    });
    mock.dockDocument = { providers: ["zai"], manualSelection: true };
    const { ctl, view } = await renderDock(mock);
    act(() => ctl.rowClick("zai"));
    await act(async () => settle(40));
    const card = () => view.container.querySelector(".dock-detail-body")?.textContent ?? "";
    expect(card()).toContain("Keyring locked");
    expect(card()).toContain(locked);
    expect(card()).toContain("Open its API key settings to unlock the keyring.");
    expect(card()).not.toMatch(/Sign in|No API key configured/);
    expect(view.container.querySelector(".glance-connect")?.textContent).toBe("Unlock Keyring");

    // Unlocked from the settings: the native side says the keyring answered, and the dock reads again.
    mock.handle("dock_quota", () => ({
      state: "ready",
      providers: [{ id: "zai", name: "Z.ai", available: true, windows: [{ label: "Monthly", usedPct: 12 }] }],
      claudeProfiles: null,
    }));
    await act(async () => {
      mock.emit("tallyfox://keyring-answered", null);
      await settle(40);
    });
    expect(view.container.querySelector(".dock-row[data-row='zai'] .dock-pct")?.textContent).toBe("12%");
    expect(card()).not.toContain("Keyring locked");
    expect(view.container.querySelector(".glance-connect")).toBeNull();
  });

  it("asks for the card's room with its height as laid out, rounded up, and again when it changes", async () => {
    // The browser reports the card's box after its own layout.
    const observed: Array<{ target: Element; report(h: number): void }> = [];
    vi.stubGlobal(
      "ResizeObserver",
      class {
        constructor(private readonly cb: ResizeObserverCallback) {}
        observe(target: Element) {
          observed.push({
            target,
            report: (h) => this.cb([{ target, borderBoxSize: [{ blockSize: h, inlineSize: 315 }] }] as never, this as never),
          });
        }
        disconnect() {}
        unobserve() {}
      },
    );
    const mock = new MockNative({
      dock_quota: () => ({
        state: "ready",
        providers: [{ id: "claude", available: true, windows: [{ label: "Weekly", usedPct: 40 }] }],
        claudeProfiles: [],
      }),
      dock_set_layout: (args) => {
        const detail = (args as { request: { detail: { row: number; height: number } | null } }).request.detail;
        return {
          rail: { x: 325, y: 156, w: 53, h: 74 },
          edge: "right",
          vertical: true,
          docked: true,
          alongPad: 43,
          anchor: "start",
          bubbleSide: "left",
          detail: detail ? { x: 0, y: 40, w: 315, h: detail.height, tail: 60 } : null,
          nativePointer: false,
        };
      },
    });
    mock.dockDocument = { providers: ["claude"], manualSelection: true };
    const { ctl, view } = await renderDock(mock);
    act(() => ctl.rowClick("claude"));
    await act(async () => settle(40));
    const body = view.container.querySelector(".dock-detail-body");
    const watcher = observed.find((o) => o.target === body);
    expect(watcher).toBeDefined();
    const asked = () =>
      mock.callsOf("dock_set_layout").map((c) => (c.args as { request: { detail: unknown } }).request.detail);
    await act(async () => {
      watcher!.report(212.3);
      await settle(40);
    });
    expect(asked().at(-1)).toEqual({ row: 0, height: 213 });
    expect(view.container.querySelector(".dock-detail")?.classList.contains("is-measuring")).toBe(false);
    await act(async () => {
      watcher!.report(250);
      await settle(40);
    });
    expect(asked().at(-1)).toEqual({ row: 0, height: 250 });
  });

  it("fills the laid-out outlines opaquely while the desktop has no compositor, and stops when one starts", async () => {
    const mock = new MockNative({
      dock_quota: () => ({ state: "ready", providers: [{ id: "claude", available: true, windows: [{ label: "Weekly", usedPct: 40 }] }], claudeProfiles: null }),
      platform_info: () => ({ os: "linux", trayBadge: true, transparent: false }),
    });
    mock.dockDocument = { providers: ["claude"] };
    const { ctl, view } = await renderDock(mock);
    const dock = () => view.container.querySelector("[data-view='dock']");
    expect(dock()?.classList.contains("is-opaque")).toBe(true);
    const backdrop = view.container.querySelector(".dock-backdrop");
    const rail = ctl.getState().frame?.rail;
    expect(backdrop?.getAttribute("width")).toBe(String(rail?.w));
    expect(backdrop?.getAttribute("height")).toBe(String(rail?.h));
    expect(backdrop?.querySelector("path")?.getAttribute("fill")).toBe("#09090A");

    await act(async () => {
      mock.emit("tallyfox://composited-changed", { transparent: true });
      await settle(10);
    });
    expect(dock()?.classList.contains("is-opaque")).toBe(false);
    expect(view.container.querySelector(".dock-backdrop")).toBeNull();
  });
});
