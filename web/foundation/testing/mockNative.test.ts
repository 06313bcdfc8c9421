import { describe, expect, it, vi } from "vitest";
import { MockNative, settle } from "./mockNative";

describe("mock native half over the shell's bridge script", () => {
  it("answers commands, rejects with the error text, and reports unknown ones like the shell", async () => {
    const mock = new MockNative().fail("dock_quota");
    const { native } = mock.connect("settings");
    await expect(native.invoke("app_version")).resolves.toBe("0.9.28");
    await expect(native.invoke("dock_quota")).rejects.toBe("command dock_quota is not built yet");
    await expect(native.invoke("no_such")).rejects.toBe("Command no_such not found");
    expect(mock.commandNames()).toEqual(["app_version", "dock_quota", "no_such"]);
    expect(mock.calls.every((c) => c.label === "settings")).toBe(true);
  });

  it("delivers events to every page that listens, until it unlistens", async () => {
    const mock = new MockNative();
    const a = mock.connect("popover");
    const b = mock.connect("dock");
    const seenA = vi.fn();
    const seenB = vi.fn();
    const stopA = await a.native.listen("tallyfox://wake", seenA);
    await b.native.listen("tallyfox://wake", seenB);
    mock.emit("tallyfox://wake", { locked: false });
    stopA();
    mock.emit("tallyfox://wake", { locked: true });
    await settle();
    expect(seenA.mock.calls).toEqual([[{ locked: false }]]);
    expect(seenB.mock.calls).toEqual([[{ locked: false }], [{ locked: true }]]);
    expect(mock.listening("tallyfox://wake")).toBe(1);
  });

  it("holds calls until released, in any order", async () => {
    const mock = new MockNative().hold("i18n_catalog");
    const { native } = mock.connect("popover");
    const first = native.invoke("i18n_catalog");
    const second = native.invoke("i18n_catalog");
    await settle();
    expect(mock.pending("i18n_catalog")).toBe(2);
    mock.release("i18n_catalog", { value: { B: "b" } }, 1);
    mock.release("i18n_catalog", { error: "gone" });
    await expect(second).resolves.toEqual({ B: "b" });
    await expect(first).rejects.toBe("gone");
  });
});
