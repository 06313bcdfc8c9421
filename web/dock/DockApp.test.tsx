import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createQuotaStore } from "../foundation/quotaStore";
import { MockNative, settle } from "../foundation/testing/mockNative";
import { DockApp } from "./DockApp";
import { createDockController } from "./interaction";
import { createDockPrefsClient } from "./prefs";

afterEach(cleanup);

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
    const page = mock.connect("dock");
    const ctl = createDockController({
      native: page.native,
      prefs: createDockPrefsClient(page.native),
      quota: createQuotaStore({ native: page.native, settings: { subscribeSettings: () => () => {} } }),
      motionAllowed: () => false,
    });
    const view = render(<DockApp controller={ctl} />);
    await act(async () => settle(40));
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
});
