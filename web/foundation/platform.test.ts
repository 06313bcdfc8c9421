import { describe, expect, it, vi } from "vitest";
import { createPlatformStore, fallbackPlatform, readPlatformInfo } from "./platform";
import { projectLinks } from "./links";
import { MockNative, settle } from "./testing/mockNative";

describe("platform capabilities", () => {
  it("offers the tray badge on Linux: the fallback does not read the user agent's lack of Windows as no badge", () => {
    expect(navigator.userAgent).not.toContain("Windows");
    expect(fallbackPlatform).toEqual({ os: "linux", trayBadge: true });
  });

  it.each([
    [{ os: "linux", trayBadge: true }, { os: "linux", trayBadge: true }],
    [{ os: "windows", trayBadge: false }, { os: "windows", trayBadge: false }],
    [{ os: 3, trayBadge: "yes" }, fallbackPlatform],
    [null, fallbackPlatform],
    [{ os: "linux", trayBadge: true, homeUrl: "https://code.example/me/app/" }, { os: "linux", trayBadge: true, homeUrl: "https://code.example/me/app" }],
    // Only an https address is taken as the home; anything else leaves it unknown.
    [{ os: "linux", trayBadge: true, homeUrl: "javascript:alert(1)" }, { os: "linux", trayBadge: true }],
    [{ os: "linux", trayBadge: true, homeUrl: "http://code.example/me/app" }, { os: "linux", trayBadge: true }],
  ])("reads %j as %j", (reply, info) => {
    expect(readPlatformInfo(reply)).toEqual(info);
  });

  it("asks once per page and publishes the answer", async () => {
    const mock = new MockNative().handle("platform_info", () => ({ os: "linux", trayBadge: false }));
    const store = createPlatformStore(mock.connect("settings").native);
    const seen = vi.fn();
    store.subscribe(seen);
    store.subscribe(() => {});
    await settle();
    expect(seen.mock.calls.map(([info]) => info.trayBadge)).toEqual([true, false]);
    expect(mock.callsOf("platform_info")).toHaveLength(1);
  });

  it("keeps the fallback while the native side cannot answer", async () => {
    const mock = new MockNative().fail("platform_info");
    const store = createPlatformStore(mock.connect("settings").native);
    await expect(store.load()).resolves.toEqual(fallbackPlatform);
    expect(store.getState()).toBe(fallbackPlatform);
  });
});

describe("compositing", () => {
  it("reads transparent when reported and asks again on reload", async () => {
    let composited = true;
    const mock = new MockNative().handle("platform_info", () => ({ os: "linux", trayBadge: true, transparent: composited }));
    const store = createPlatformStore(mock.connect("popover").native);
    expect((await store.load()).transparent).toBe(true);
    composited = false;
    expect((await store.load()).transparent).toBe(true);
    expect((await store.reload()).transparent).toBe(false);
    expect(store.getState().transparent).toBe(false);
  });
});

describe("the project's links", () => {
  it("are both under the one home, and unknown without it", () => {
    expect(projectLinks("https://code.example/me/app")).toEqual({
      repository: "https://code.example/me/app",
      issues: "https://code.example/me/app/issues",
    });
    expect(projectLinks("https://code.example/me/app//")?.issues).toBe("https://code.example/me/app/issues");
    expect(projectLinks(undefined)).toBeNull();
    expect(projectLinks("file:///etc/passwd")).toBeNull();
  });
});
