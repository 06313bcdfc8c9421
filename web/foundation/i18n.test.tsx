import { act, render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { createCatalogClient, useCatalog, type CatalogClient } from "./i18n";
import { MockNative, settle } from "./testing/mockNative";

function setUp() {
  const mock = new MockNative().hold("i18n_catalog");
  const client = createCatalogClient(mock.connect("popover").native, document);
  return { mock, client };
}

describe("translation client", () => {
  it("shows English before the first answer and for texts the catalog lacks", async () => {
    const { mock, client } = setUp();
    client.subscribeCatalog(() => {});
    expect(client.translateText("Week")).toBe("Week");
    mock.release("i18n_catalog", { value: { Week: "周", Empty: "", Bad: 3 } });
    await settle();
    expect(["Week", "Month", "Empty", "Bad"].map(client.translateText)).toEqual(["周", "Month", "", "Bad"]);
  });

  it.each([
    ["answers in reverse order", (m: MockNative) => { m.release("i18n_catalog", { value: { A: "2" } }, 1); m.release("i18n_catalog", { value: { A: "1" } }); }, "2"],
    ["the older load fails after the newer answered", (m: MockNative) => { m.release("i18n_catalog", { value: { A: "2" } }, 1); m.release("i18n_catalog", { error: "x" }); }, "2"],
    ["the newer load fails", (m: MockNative) => { m.release("i18n_catalog", { value: { A: "1" } }); m.release("i18n_catalog", { error: "x" }); }, "A"],
  ])("only the newest load counts: %s", async (_, answer, text) => {
    const { mock, client } = setUp();
    const listener = vi.fn();
    client.subscribeCatalog(listener);
    void client.loadCatalog();
    await settle();
    expect(mock.pending("i18n_catalog")).toBe(2);
    answer(mock);
    await settle();
    expect(client.translateText("A")).toBe(text);
    expect(listener).toHaveBeenCalledTimes(1);
  });

  it("calls a listener added while a load runs, and none at registration", async () => {
    const { mock, client } = setUp();
    client.subscribeCatalog(() => {});
    const late = vi.fn();
    client.subscribeCatalog(late);
    expect(late).not.toHaveBeenCalled();
    mock.release("i18n_catalog", { value: {} });
    await settle();
    expect(late).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["a settings event", (m: MockNative) => m.emit("tallyfox://settings-changed", { theme: "dark" })],
    ["a shown window", (m: MockNative) => m.emit("tallyfox://shown", null)],
    ["the page becoming visible", () => document.dispatchEvent(new Event("visibilitychange"))],
  ])("reloads on %s while listened to, not after", async (_, trigger) => {
    const { mock, client } = setUp();
    const off = client.subscribeCatalog(() => {});
    await settle();
    trigger(mock);
    await settle();
    expect(mock.callsOf("i18n_catalog")).toHaveLength(2);
    off();
    trigger(mock);
    await settle();
    expect(mock.callsOf("i18n_catalog")).toHaveLength(2);
    expect(mock.listening("tallyfox://settings-changed") + mock.listening("tallyfox://shown")).toBe(0);
  });

  it("formats through the native side and passes its failure on", async () => {
    const mock = new MockNative();
    const client = createCatalogClient(mock.connect("popover").native, null);
    await expect(client.formatTranslated("Today · %1$@ · %2$@", ["$1.00", "3 calls"])).resolves.toBe("Today · $1.00 · 3 calls");
    expect(mock.callsOf("i18n_format")[0]!.args).toEqual({ key: "Today · %1$@ · %2$@", args: ["$1.00", "3 calls"] });
    mock.fail("i18n_format", "no");
    await expect(client.formatTranslated("%lld calls", [3])).rejects.toBe("no");
  });

  it("redraws a view after each completed load", async () => {
    const mock = new MockNative();
    let answer: Record<string, string> = { Refresh: "刷新" };
    mock.handle("i18n_catalog", () => answer);
    const client: CatalogClient = createCatalogClient(mock.connect("popover").native, null);
    function View() {
      useCatalog(client);
      return <span>{client.translateText("Refresh")}</span>;
    }
    const { container, unmount } = render(<View />);
    await act(async () => settle());
    expect(container.textContent).toBe("刷新");
    answer = {};
    await act(async () => mock.emit("tallyfox://settings-changed", {}));
    await act(async () => settle());
    expect(container.textContent).toBe("Refresh");
    unmount();
    expect(mock.listening("tallyfox://settings-changed")).toBe(0);
  });
});
