import { describe, expect, it, vi } from "vitest";
import { installMockNative } from "./testing/mockNative";
import { invoke, listen, windowLabel } from "./bridge";

describe("without the native bridge", () => {
  it("has no window label", () => {
    expect(windowLabel).toBe("");
  });

  it("rejects every command with the unavailable text", async () => {
    await expect(invoke("app_version")).rejects.toBe("native bridge unavailable");
  });

  it("listens to nothing and hands back a harmless unlisten", async () => {
    const handler = vi.fn();
    const unlisten = await listen("tallyfox://settings-changed", handler);
    expect(() => unlisten()).not.toThrow();
    expect(handler).not.toHaveBeenCalled();
  });
});

describe("with the native bridge", () => {
  it("reads the window label once, when the module is evaluated", async () => {
    installMockNative({ label: "settings" });
    vi.resetModules();
    const fresh = await import("./bridge");
    expect(fresh.windowLabel).toBe("settings");
  });

  it.each([
    { cmd: "app_version", args: undefined, reply: "0.9.28" },
    { cmd: "settings_patch", args: { patch: { theme: "dark", accent: null } }, reply: { theme: "dark" } },
  ])("forwards $cmd with its arguments and resolves to the reply", async ({ cmd, args, reply }) => {
    const { mock } = installMockNative({ handlers: { [cmd]: () => reply } });
    await expect(invoke(cmd, args)).resolves.toEqual(reply);
    // The wire carries absent arguments as an empty object.
    expect(mock.calls.map(({ cmd, args }) => ({ cmd, args }))).toEqual([{ cmd, args: args ?? {} }]);
  });

  it("passes the native error text through as the rejection", async () => {
    const { mock } = installMockNative();
    mock.fail("usage_status", "poisoned lock: another task failed inside");
    await expect(invoke("usage_status")).rejects.toBe("poisoned lock: another task failed inside");
  });

  it("delivers payloads until unlistened", async () => {
    const { mock } = installMockNative();
    const seen: unknown[] = [];
    const unlisten = await listen<{ n: number }>("tallyfox://tick", (p) => seen.push(p.n));

    mock.emit("tallyfox://tick", { n: 1 });
    mock.emit("tallyfox://other", { n: 99 });
    unlisten();
    mock.emit("tallyfox://tick", { n: 2 });

    expect(seen).toEqual([1]);
  });
});
