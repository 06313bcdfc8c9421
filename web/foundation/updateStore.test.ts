import { afterEach, describe, expect, it, vi } from "vitest";
import { MockNative, settle } from "./testing/mockNative";
import { sampleUpdateStatus } from "./testing/replies";
import {
  cliStepMessage, createUpdateStore, desktopStepSucceeded, fallbackUpdateStatus, foldCliUpdateEvent, idleCliUpdate,
  initialUpdateState, needsUpdateBadge, parseCliUpdateEvent, releasesPage, updateActionFor, updateBadgeLabel,
  updateBadgeTooltip, type CliUpdateProgress, type UpdateState, type UpdateStatus,
} from "./updateStore";

const status = (extra: Partial<UpdateStatus> = {}): UpdateStatus => ({ ...(sampleUpdateStatus as UpdateStatus), ...extra });
const stateOf = (s: Partial<UpdateStatus> | null, extra: Partial<UpdateState> = {}): UpdateState => ({
  ...initialUpdateState, status: s === null ? null : status(s), ...extra,
});
const T = (english: string) => `«${english}»`;
const plainT = (english: string) => english;
const step = (fields: Record<string, string>) => ({ type: "step", component: "cli", ...fields });
const progressWith = (cli: object | null, extra: Partial<CliUpdateProgress> = {}): CliUpdateProgress =>
  ({ ...idleCliUpdate, cli: cli ? parseCliUpdateEvent(cli) : null, ...extra }) as CliUpdateProgress;

describe("progress lines", () => {
  it.each([
    [null, null],
    ["text", null],
    [[1], null],
    [{ type: "result", ok: true }, { type: "result", ok: true }],
    [{ type: "result", ok: "true" }, { type: "result", ok: false }],
    [{ type: "step", component: "cli", state: 3 }, null],
    [{ type: "step", state: "done" }, null],
    [{ type: "other" }, null],
    [{ type: "step", component: "cli", state: "done", code: "ok", to: "1.2.3", from: 1, message: null, extra: "x" },
      { type: "step", component: "cli", state: "done", code: "ok", to: "1.2.3" }],
  ])("parses %j", (payload, parsed) => {
    expect(parseCliUpdateEvent(payload)).toEqual(parsed);
  });

  it("folds steps by component and ignores the rest", () => {
    let p = idleCliUpdate;
    p = foldCliUpdateEvent(p, step({ state: "start" }));
    p = foldCliUpdateEvent(p, { type: "step", component: "desktop", state: "done", code: "ok" });
    p = foldCliUpdateEvent(p, { type: "step", component: "other", state: "done" });
    p = foldCliUpdateEvent(p, { type: "result", ok: true });
    p = foldCliUpdateEvent(p, { type: "step", component: "cli", state: 7 });
    expect(p.cli).toEqual({ type: "step", component: "cli", state: "start" });
    expect(desktopStepSucceeded(p)).toBe(true);
    expect(desktopStepSucceeded(foldCliUpdateEvent(p, { type: "step", component: "desktop", state: "done", code: "busy" }))).toBe(false);
  });
});

describe("CLI step messages", () => {
  const F = "npm update -g tallyfox";
  it.each([
    ["did not run", progressWith(null, { didNotRun: true }), { text: "«The CLI update did not run. Run this in a terminal:»", command: F, failed: true }],
    ["idle", progressWith(null), null],
    ["running, no step yet", progressWith(null, { running: true }), { text: "«Updating the CLI...»", command: null, failed: false }],
    ["progress", progressWith(step({ state: "progress", code: "permission" })), { text: "«Updating the CLI...»", command: null, failed: false }],
    ["up to date", progressWith(step({ state: "done", code: "up_to_date" })), { text: "«The CLI is up to date.»", command: null, failed: false }],
    ["not installed", progressWith(step({ state: "done", code: "not_installed" })), { text: "«No global CLI found.»", command: null, failed: false }],
    ["busy", progressWith(step({ state: "error", code: "busy" })), { text: "«Another TallyFox update is already running.»", command: null, failed: false }],
    ["not propagated", progressWith(step({ state: "error", code: "not_propagated", to: "1.5.0" })), { text: "«CLI 1.5.0 is not on npm yet. Try again in a few minutes.»", command: null, failed: true }],
    ["permission without command", progressWith(step({ state: "error", code: "permission" })), { text: "«TallyFox is not allowed to change the CLI folder. Run this in a terminal:»", command: F, failed: true }],
    ["permission with command", progressWith(step({ state: "error", code: "permission", command: "sudo npm i -g tallyfox" })), { text: "«TallyFox is not allowed to change the CLI folder. Run this in a terminal:»", command: "sudo npm i -g tallyfox", failed: true }],
    ["no manager", progressWith(step({ state: "error", code: "no_manager" })), { text: "«TallyFox could not tell how the CLI was installed. Run this in a terminal:»", command: F, failed: true }],
    ["timeout", progressWith(step({ state: "done", code: "timeout" })), { text: "«The CLI update failed. Run this in a terminal:»", command: F, failed: true }],
    ["verify fail", progressWith(step({ state: "error", code: "verify_fail", command: "x" })), { text: "«The CLI update failed. Run this in a terminal:»", command: "x", failed: true }],
    ["managed, empty message", progressWith(step({ state: "done", code: "managed", message: "" })), { text: "«Your package manager updates this CLI.»", command: null, failed: false }],
    ["managed with message", progressWith(step({ state: "done", code: "managed", message: "Use brew." })), { text: "Use brew.", command: null, failed: false }],
    ["unknown error with message", progressWith(step({ state: "error", code: "eperm", message: "EPERM" })), { text: "EPERM", command: F, failed: true }],
    ["unknown error without message", progressWith(step({ state: "error" })), { text: "«The CLI update failed. Run this in a terminal:»", command: F, failed: true }],
    ["unknown error with an empty message", progressWith(step({ state: "error", code: "eperm", message: "" })), { text: "", command: F, failed: true }],
    ["updated", progressWith(step({ state: "done", code: "something", to: "1.2.3" })), { text: "«CLI updated to 1.2.3.»", command: null, failed: false }],
    ["updated without version", progressWith(step({ state: "done", code: "ok" })), { text: "«CLI updated to .»", command: null, failed: false }],
  ])("%s", (_, progress, message) => {
    expect(cliStepMessage(progress, T, F)).toEqual(message);
  });

  it("adds the desktop sentence when the desktop step succeeded", () => {
    const p = foldCliUpdateEvent(progressWith(step({ state: "done", code: "ok", to: "1.2.3" })), { type: "step", component: "desktop", state: "done", code: "ok" });
    expect(cliStepMessage(p, plainT, "")!.text).toBe("CLI updated to 1.2.3. Opening TallyFox to update the desktop app.");
  });

  it("translates before filling in the version", () => {
    const zh = (t: string) => (t === "CLI updated to %@." ? "CLI 已更新到 %@。" : t);
    expect(cliStepMessage(progressWith(step({ state: "done", code: "ok", to: "2.0" })), zh, "")!.text).toBe("CLI 已更新到 2.0。");
  });
});

describe("badge", () => {
  it.each([
    ["no status", null, {}, false, "Update", "Check GitHub for a newer release", "check"],
    ["nothing new", {}, {}, false, "Update", "Check GitHub for a newer release", "check"],
    ["check failed", { failureStage: "check", error: "rate limited" }, {}, true, "Update Check Failed",
      "TallyFox could not check GitHub for updates.\n\nrate limited\n\nClick to retry the update check.", "check"],
    ["check failed over a held update", { failureStage: "check", error: "e", updateAvailable: true, latestVersion: "1.0.0" }, {}, true,
      "Update Check Failed", "TallyFox could not check GitHub for updates.\n\ne\n\nClick to retry the update check.", "update"],
    ["check failed over a verified download", { failureStage: "check", error: "e", updateAvailable: true, readyToInstall: true }, {}, true,
      "Update Check Failed", "TallyFox could not check GitHub for updates.\n\ne\n\nClick to retry the update check.", "restart"],
    ["check failed over a manual update", { failureStage: "check", error: "e", updateAvailable: true, installRoute: "manual" }, {}, true,
      "Update Check Failed", "TallyFox could not check GitHub for updates.\n\ne\n\nClick to retry the update check.", "download"],
    ["one-click update", { updateAvailable: true, latestVersion: "1.0.0" }, {}, true, "Update Available",
      "Version 1.0.0 is available. Click to download it.", "update"],
    ["one-click downloading", { updateAvailable: true, latestVersion: "1.0.0" }, { downloading: true }, true, "Downloading...",
      "Version 1.0.0 is available. Click to download it.", "update"],
    ["one-click ready", { updateAvailable: true, latestVersion: "", readyToInstall: true }, {}, true, "Restart to Update",
      "A newer version is downloaded. Click to restart into it.", "restart"],
    ["manual route", { updateAvailable: true, installRoute: "manual", latestVersion: "1.0.0" }, {}, true, "Download from GitHub",
      "Version 1.0.0 is on GitHub. Click to open the release page.\n\nThese builds do not update themselves. Download the installer there, or run tallyfox menubar --force in a terminal.", "download"],
    ["CLI update", { cliUpdateAvailable: true, latestCliVersion: "1.5.0" }, {}, true, "CLI Update Available",
      "CLI 1.5.0 is available. Click to update it.", "cli"],
    ["CLI updating", { cliUpdateAvailable: true, latestCliVersion: "1.5.0" }, { cliUpdate: { ...idleCliUpdate, running: true } }, true,
      "«Updating the CLI...»", "CLI 1.5.0 is available. Click to update it.", "cli"],
    ["store-managed with an error", { storeManaged: true, installRoute: "store", error: "x" }, {}, false, "Update", "Check GitHub for a newer release", "check"],
    ["store-managed app update", { storeManaged: true, installRoute: "store", updateAvailable: true, latestVersion: null }, {}, false, "Download from GitHub",
      "A newer version is on GitHub. Click to open the release page.\n\nThese builds do not update themselves. Download the installer there, or run tallyfox menubar --force in a terminal.", "download"],
    ["store-managed CLI update", { storeManaged: true, cliUpdateAvailable: true, latestCliVersion: "2" }, {}, true, "CLI Update Available",
      "CLI 2 is available. Click to update it.", "cli"],
  ] as const)("%s", (_, s, extra, shown, label, tooltip, action) => {
    const state = stateOf(s as Partial<UpdateStatus> | null, extra as Partial<UpdateState>);
    expect(needsUpdateBadge(state.status)).toBe(shown);
    expect(updateBadgeLabel(state, T)).toBe(label);
    expect(updateBadgeTooltip(state)).toBe(tooltip);
    expect(updateActionFor(state)).toBe(action);
  });
});

describe("update store", () => {
  afterEach(() => vi.useRealTimers());

  function setUp() {
    const mock = new MockNative();
    const opened: string[] = [];
    const store = createUpdateStore({
      native: mock.connect("popover").native,
      open: (url) => (mock.callsOf("plugin:opener|open_url").length, opened.push(url), Promise.resolve()),
    });
    return { mock, store, opened, checks: () => mock.callsOf("check_updates").map((c) => c.args["force"]) };
  }

  it.each([
    ["two unforced during an unforced", false, [false, false], [false]],
    ["a forced during an unforced", false, [true], [false, true]],
    ["two forced during an unforced", false, [true, true], [false, true]],
    ["a forced during a forced", true, [true], [true]],
    ["an unforced during a forced", true, [false], [true]],
  ])("check merging: %s", async (_, first, later, calls) => {
    const { mock, store, checks } = setUp();
    mock.hold("check_updates");
    const all = [store.checkForUpdates(first), ...later.map((f) => store.checkForUpdates(f))];
    await settle();
    mock.release("check_updates");
    await settle();
    while (mock.pending("check_updates")) {
      mock.release("check_updates");
      await settle();
    }
    await Promise.all(all);
    expect(checks()).toEqual(calls);
    expect(store.getState().checking).toBe(false);
  });

  it("a failed first check leaves the fallback status marked as a failed check", async () => {
    const { mock, store } = setUp();
    mock.fail("check_updates", "GitHub answered 403");
    await store.checkForUpdates(false);
    const s = store.getState();
    expect(s.status).toEqual({ ...fallbackUpdateStatus(), failureStage: "check", error: "GitHub answered 403" });
    expect(needsUpdateBadge(s.status)).toBe(true);
    expect(updateBadgeLabel(s, plainT)).toBe("Update Check Failed");
    expect(updateBadgeTooltip(s).split("\n\n")).toHaveLength(3);
  });

  it("a failed later check keeps the fields of the status it replaces", async () => {
    const { mock, store } = setUp();
    mock.handle("check_updates", () => status({ updateAvailable: true, latestVersion: "9.9.9" }));
    await store.checkForUpdates(false);
    mock.fail("check_updates", "offline");
    await store.checkForUpdates(true);
    expect(store.getState().status).toMatchObject({ updateAvailable: true, latestVersion: "9.9.9", failureStage: "check", error: "offline" });
  });

  it("checks for the first listener, re-checks every 720 minutes while listened to", async () => {
    vi.useFakeTimers();
    const { store, checks } = setUp();
    const off = store.subscribeUpdates(() => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(checks()).toEqual([false]);
    await vi.advanceTimersByTimeAsync(43_200_000);
    expect(checks()).toEqual([false, false]);
    off();
    await vi.advanceTimersByTimeAsync(43_200_000 * 3);
    expect(checks()).toHaveLength(2);
    store.subscribeUpdates(() => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(checks()).toHaveLength(2); // a status is held: no check at subscription
  });

  it("downloads, then offers the restart; a failed download turns to the manual route", async () => {
    const { mock, store } = setUp();
    await store.downloadUpdate();
    expect(mock.callsOf("download_update")).toHaveLength(0); // no status yet
    mock.handle("check_updates", () => status({ updateAvailable: true }));
    await store.checkForUpdates(false);
    await store.downloadUpdate();
    expect(store.getState()).toMatchObject({ downloading: false, status: { readyToInstall: true } });
    expect(updateActionFor(store.getState())).toBe("restart");

    const before = store.getState().status;
    mock.fail("download_update", "The update feed has no newer release yet.");
    await store.downloadUpdate();
    // Only the route, the stage and the error change: the earlier download stays ready.
    expect(store.getState().status).toEqual({
      ...before, installRoute: "manual", failureStage: "install", error: "The update feed has no newer release yet.",
    });
    expect(store.getState().downloading).toBe(false);
    expect([updateBadgeLabel(store.getState(), plainT), updateActionFor(store.getState())]).toEqual(["Download from GitHub", "download"]);
  });

  it.each([
    ["installUpdate", (s: ReturnType<typeof createUpdateStore>) => s.installUpdate()],
    ["runUpdateAction(restart)", (s: ReturnType<typeof createUpdateStore>) => s.runUpdateAction("restart", s.getState().status)],
  ])("a failed install leaves the state as it was and rejects to the caller of %s", async (_, install) => {
    const { mock, store } = setUp();
    mock.handle("check_updates", () => status({ updateAvailable: true, readyToInstall: true }));
    await store.checkForUpdates(false);
    const before = store.getState();
    let published = 0;
    store.subscribe(() => published++);
    published = 0;
    mock.fail("install_update", "No downloaded update to install.");
    await expect(install(store)).rejects.toThrow("No downloaded update to install.");
    expect(store.getState()).toBe(before);
    expect(published).toBe(0);
    expect([updateBadgeLabel(store.getState(), plainT), updateActionFor(store.getState())]).toEqual(["Restart to Update", "restart"]);
  });

  it("folds the self-update's progress, then re-checks", async () => {
    const { mock, store, checks } = setUp();
    mock.handle("update_cli", () => {
      mock.emit("tallyfox://cli-update", { type: "step", component: "cli", state: "start" });
      mock.emit("tallyfox://cli-update", { type: "step", component: "cli", state: "done", code: "ok", to: "1.5.0" });
      mock.emit("tallyfox://cli-update", { type: "result", ok: true });
      return null;
    });
    const seen: CliUpdateProgress[] = [];
    store.subscribe((s) => seen.push(s.cliUpdate));
    await store.updateCli();
    await settle();
    expect(seen.some((p) => p.running && p.cli?.state === "start")).toBe(true);
    expect(store.getState().cliUpdate).toMatchObject({ running: false, finished: true, didNotRun: false, cli: { code: "ok", to: "1.5.0" } });
    expect(mock.listening("tallyfox://cli-update")).toBe(0);
    expect(checks()).toContain(false);
    // Lines after the run are another window's business.
    mock.emit("tallyfox://cli-update", { type: "step", component: "cli", state: "error", code: "busy" });
    expect(store.getState().cliUpdate.cli?.code).toBe("ok");
  });

  it.each([
    ["the command fails", (m: MockNative) => m.fail("update_cli", "An update is already running."), 1],
    // The update still runs; only its lines are lost.
    ["the progress subscription fails", (m: MockNative) => m.fail("plugin:event|listen"), 1],
  ])("records didNotRun when %s", async (_, breakIt, commandCalls) => {
    const { mock, store } = setUp();
    breakIt(mock);
    await expect(store.updateCli()).resolves.toBeUndefined();
    expect(store.getState().cliUpdate).toMatchObject({ running: false, finished: true, didNotRun: true });
    expect(mock.callsOf("update_cli")).toHaveLength(commandCalls);
    expect(cliStepMessage(store.getState().cliUpdate, plainT, "npm update -g tallyfox")!.command).toBe("npm update -g tallyfox");
  });

  it("runs one self-update at a time", async () => {
    const { mock, store } = setUp();
    mock.hold("update_cli");
    const first = store.updateCli();
    await settle();
    await store.updateCli();
    mock.release("update_cli");
    await first;
    expect(mock.callsOf("update_cli")).toHaveLength(1);
  });

  it.each([
    ["the tool reported the desktop app done", { type: "step", component: "desktop", state: "done", code: "ok" }, 0],
    ["the desktop step failed", { type: "step", component: "desktop", state: "error", code: "install_fail" }, 1],
    ["no desktop step came", null, 1],
  ])("updateAll when %s", async (_, desktopLine, downloads) => {
    const { mock, store } = setUp();
    mock.handle("check_updates", () => status({ updateAvailable: true }));
    await store.checkForUpdates(false);
    mock.handle("update_cli", () => (desktopLine && mock.emit("tallyfox://cli-update", desktopLine), null));
    await store.updateAll();
    expect(mock.callsOf("download_update")).toHaveLength(downloads);
  });

  it.each([
    ["an https address", "https://github.com/x/y/releases/tag/v1", "https://github.com/x/y/releases/tag/v1"],
    ["a plain http address", "http://evil.example/update.exe", releasesPage],
    ["a file address", "file:///etc/passwd", releasesPage],
    ["no address", "", releasesPage],
  ])("the release page opens %s only when it is https", async (_, releaseUrl, opened) => {
    const { store, opened: urls } = setUp();
    await store.openReleasePage(status({ releaseUrl }));
    await store.openReleasePage(null);
    expect(urls).toEqual([opened, releasesPage]);
  });

  it("a release page that cannot be opened is recorded, not thrown", async () => {
    const mock = new MockNative().fail("plugin:opener|open_url", "no handler for https");
    const store = createUpdateStore({ native: mock.connect("settings").native });
    await expect(store.openReleasePage(status())).resolves.toBeUndefined();
    expect(store.getState().actionError).toBe("no handler for https");
    expect(mock.callsOf("plugin:opener|open_url")[0]!.args).toEqual({ url: sampleUpdateStatus.releaseUrl, with: null });
    mock.handle("plugin:opener|open_url", () => null);
    await store.openReleasePage(status());
    expect(store.getState().actionError).toBeNull();
  });

  it.each([
    ["update", ["update_cli"]],
    ["cli", ["update_cli"]],
    ["restart", ["install_update"]],
    ["download", []],
    ["check", ["check_updates"]],
    ["dance", ["check_updates"]],
  ])("runUpdateAction(%s)", async (action, commands) => {
    const { mock, store, opened } = setUp();
    mock.handle("update_cli", () => mock.emit("tallyfox://cli-update", { type: "step", component: "desktop", state: "done", code: "ok" }));
    await store.runUpdateAction(action, status());
    const called = mock.commandNames().filter((c) => c !== "check_updates" || action === "check" || action === "dance");
    expect(called).toEqual(commands);
    if (action === "check" || action === "dance") expect(mock.callsOf("check_updates")[0]!.args).toEqual({ force: true });
    expect(opened).toEqual(action === "download" ? [sampleUpdateStatus.releaseUrl] : []);
  });
});
