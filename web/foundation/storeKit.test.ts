import { describe, expect, it, vi } from "vitest";
import { Listeners, subscribeEvent } from "./storeKit";
import { MockNative, settle } from "./testing/mockNative";

describe("listeners", () => {
  it("calls in the order of registration, survives a throwing one, and drops every registration on removal", () => {
    const list = new Listeners<number>();
    const order: string[] = [];
    const a = (n: number) => order.push(`a${n}`);
    list.add(a);
    list.add(() => {
      throw new Error("view bug");
    });
    list.add((n) => order.push(`b${n}`));
    const removeA = list.add(a);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    list.emit(1);
    removeA();
    list.emit(2);
    expect(order).toEqual(["a1", "b1", "a1", "b2"]);
    expect(list.size).toBe(2);
    error.mockRestore();
  });
});

describe("event subscription", () => {
  it("delivers until disposed", async () => {
    const mock = new MockNative();
    const seen: unknown[] = [];
    const sub = subscribeEvent(mock.connect("popover").native, "tallyfox://wake", (p) => seen.push(p));
    await expect(sub.ready).resolves.toBe(true);
    mock.emit("tallyfox://wake", { locked: false });
    sub.dispose();
    sub.dispose();
    mock.emit("tallyfox://wake", { locked: true });
    await settle();
    expect(seen).toEqual([{ locked: false }]);
    expect(mock.listening("tallyfox://wake")).toBe(0);
  });

  it("disposed before the native side confirmed, it stops listening as soon as it does", async () => {
    const mock = new MockNative().hold("plugin:event|listen");
    const handler = vi.fn();
    const sub = subscribeEvent(mock.connect("popover").native, "tallyfox://wake", handler);
    sub.dispose();
    mock.emit("tallyfox://wake", {});
    mock.release("plugin:event|listen");
    await expect(sub.ready).resolves.toBe(false);
    await settle();
    expect(mock.listening("tallyfox://wake")).toBe(0);
    mock.emit("tallyfox://wake", {});
    expect(handler).not.toHaveBeenCalled();
  });

  it("reports a listen that failed", async () => {
    const mock = new MockNative().fail("plugin:event|listen", "not allowed");
    const sub = subscribeEvent(mock.connect("popover").native, "tallyfox://wake", () => {});
    await expect(sub.ready).resolves.toBe(false);
    expect(() => sub.dispose()).not.toThrow();
  });
});
