import { describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "./fakeBridge";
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
    installFakeBridge({ label: "settings" });
    vi.resetModules();
    const fresh = await import("./bridge");
    expect(fresh.windowLabel).toBe("settings");
  });

  it.each([
    { cmd: "app_version", args: undefined, reply: "0.9.28" },
    { cmd: "settings_patch", args: { patch: { theme: "dark", accent: null } }, reply: { theme: "dark" } },
  ])("forwards $cmd with its arguments and resolves to the reply", async ({ cmd, args, reply }) => {
    const bridge = installFakeBridge({ answer: () => Promise.resolve(reply) });
    await expect(invoke(cmd, args)).resolves.toEqual(reply);
    expect(bridge.calls.map(({ cmd, args }) => ({ cmd, args }))).toEqual([{ cmd, args }]);
  });

  it("passes the native error text through as the rejection", async () => {
    installFakeBridge({ answer: () => Promise.reject("poisoned lock: another task failed inside") });
    await expect(invoke("usage_status")).rejects.toBe("poisoned lock: another task failed inside");
  });

  it("delivers payloads until unlistened", async () => {
    const bridge = installFakeBridge();
    const seen: unknown[] = [];
    const unlisten = await listen<{ n: number }>("tallyfox://tick", (p) => seen.push(p.n));

    bridge.emit("tallyfox://tick", { n: 1 });
    bridge.emit("tallyfox://other", { n: 99 });
    unlisten();
    bridge.emit("tallyfox://tick", { n: 2 });

    expect(seen).toEqual([1]);
  });
});
