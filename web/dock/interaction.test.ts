import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createQuotaStore } from "../foundation/quotaStore";
import { MockNative, settle, type Handler } from "../foundation/testing/mockNative";
import { sampleDockFrame } from "../foundation/testing/replies";
import { createDockController, type DockController, type FrameSource } from "./interaction";
import { createDockPrefsClient } from "./prefs";

const weekly = (usedPct: number) => ({ label: "Weekly", usedPct, resetsAt: "2030-01-05T10:00:00Z" });
const providers = [
  { id: "claude", name: "Claude", available: true, windows: [weekly(40)] },
  { id: "codex", name: "Codex", available: true, windows: [weekly(60)] },
  { id: "gemini", name: "Gemini", available: true, windows: [weekly(10)] },
];

function manualFrames(): FrameSource & { flush(): void } {
  let queue: Array<() => void> = [];
  return {
    request(fn) {
      queue.push(fn);
      return fn;
    },
    cancel(handle) {
      queue = queue.filter((f) => f !== handle);
    },
    flush() {
      const run = queue;
      queue = [];
      for (const fn of run) fn();
    },
  };
}

interface Setup {
  dock?: Record<string, unknown>;
  reduced?: boolean;
  handlers?: Record<string, Handler>;
}

let stop = () => {};
let mock: MockNative;
let ctl: DockController;
let frames: ReturnType<typeof manualFrames>;

async function start({ dock = { providers: ["claude", "codex", "gemini"], preferred: "claude" }, reduced = false, handlers = {} }: Setup = {}) {
  mock = new MockNative({ dock_quota: () => ({ state: "ready", providers, claudeProfiles: null }), ...handlers });
  mock.dockDocument = dock;
  const page = mock.connect("dock");
  frames = manualFrames();
  const quota = createQuotaStore({ native: page.native, settings: { subscribeSettings: () => () => {} } });
  ctl = createDockController({
    native: page.native,
    prefs: createDockPrefsClient(page.native),
    quota,
    frames,
    motionAllowed: () => !reduced,
  });
  stop = ctl.start();
  await flush();
}

async function flush() {
  await settle(30);
}

async function advance(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
  await flush();
}

async function pointer(railHovered: boolean, row: number | null = null, detailHovered = false) {
  mock.emit("tallyfox://dock-pointer", { railHovered, row, detailHovered });
  await flush();
}

const s = () => ctl.getState();
const tracked = () => mock.callsOf("telemetry_track").map((c) => [c.args["name"], c.args["props"]]);
const wants = () => s().prefs.keepExpanded || s().interaction.pinned || s().interaction.railHovered || s().interaction.detailHovered || s().interaction.collapseGrace;

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  stop();
  vi.useRealTimers();
});

describe("hover and expansion", () => {
  it("opens the rail 80 ms after the pointer enters and closes it after the 180 ms grace", async () => {
    await start();
    await pointer(true);
    await advance(79);
    expect(s().expanded).toBe(false);
    await advance(1);
    expect(s().interaction.railHovered).toBe(true);
    expect(s().expanded).toBe(true);

    await pointer(false);
    expect(s().interaction).toMatchObject({ railHovered: false, collapseGrace: true });
    await advance(179);
    expect(wants()).toBe(true);
    await advance(1);
    expect(wants()).toBe(false);
    // the rail stays drawn expanded until its collapse animation reaches 0
    expect(s().expanded).toBe(true);
    ctl.expansionSettled(0);
    expect(s().expanded).toBe(false);
  });

  it("never counts a pointer that passes through in under 80 ms as hovering", async () => {
    await start();
    await pointer(true);
    await advance(50);
    await pointer(false);
    await advance(100);
    expect(s().interaction.railHovered).toBe(false);
    await advance(80);
    expect(wants()).toBe(false);
  });

  it("stays expanded with keepExpanded", async () => {
    await start({ dock: { keepExpanded: true } });
    expect(s().expanded).toBe(true);
  });
});

describe("glance card", () => {
  async function openCard() {
    await pointer(true, 0);
    await advance(180);
    ctl.measuredDetail(212.3);
    await flush();
    frames.flush();
  }

  it("opens 180 ms after a row is entered, then shows once laid out", async () => {
    await start();
    await pointer(true, 0);
    await advance(179);
    expect(s().detail.id).toBeNull();
    await advance(1);
    expect(s().detail).toEqual({ id: "claude", phase: "entering", height: 0 });
    expect(tracked()).toContainEqual(["glance_open", null]);
    ctl.measuredDetail(212.3);
    await flush();
    expect(mock.callsOf("dock_set_layout").at(-1)?.args["request"]).toMatchObject({ detail: { row: 0, height: 213 } });
    expect(s().detailPlaced).toBe(true);
    frames.flush();
    expect(s().detail.phase).toBe("shown");
  });

  it("keeps the card when it is entered within 240 ms of leaving the row", async () => {
    await start();
    await openCard();
    await pointer(true, null);
    await advance(200);
    await pointer(false, null, true);
    await advance(1000);
    expect(s().detail).toMatchObject({ id: "claude", phase: "shown" });
    await pointer(false, null, false);
    await advance(180);
    expect(s().detail.phase).toBe("dismissing");
    await advance(139);
    expect(s().detail.id).toBe("claude");
    await advance(1);
    expect(s().detail.id).toBeNull();
  });

  it("closes the card 240 ms after its row is left, in 140 ms", async () => {
    await start();
    await openCard();
    await pointer(true, null);
    await advance(239);
    expect(s().detail.phase).toBe("shown");
    await advance(1);
    expect(s().detail.phase).toBe("dismissing");
    await advance(140);
    expect(s().detail).toEqual({ id: null, phase: "entering", height: 0 });
  });

  it("moves the card to the next row without a second entrance", async () => {
    await start();
    await openCard();
    frames.flush();
    mock.hold("dock_set_layout");
    await pointer(true, 1);
    await advance(180);
    expect(s().detail).toMatchObject({ id: "codex", phase: "shown" });
    // Drawn where it was until the next row's frame places it: hidden, its place would be blank.
    expect(s().detailPlaced).toBe(true);
    while (mock.pending("dock_set_layout") > 0) mock.release("dock_set_layout");
    await flush();
    expect(s().frame?.detail).not.toBeNull();
    expect(s().detailPlaced).toBe(true);
  });

  // A card the native side was told is drawn stays in the window's cut until a new frame comes:
  // hidden meanwhile, whatever its phase, its place would show black without a compositor.
  it.each(["entering", "dismissing"])("keeps a placed card drawn where it is when another row opens while it is %s", async (phase) => {
    await start();
    await pointer(true, 0);
    await advance(180);
    ctl.measuredDetail(212.3);
    await flush();
    expect(s().detailPlaced).toBe(true);
    mock.hold("dock_set_layout");
    if (phase === "dismissing") {
      frames.flush();
      await pointer(true, null);
      await advance(240);
      expect(s().detail.phase).toBe("dismissing");
      ctl.rowClick("codex");
    } else {
      expect(s().detail.phase).toBe("entering");
      await pointer(true, 1);
      await advance(180);
    }
    expect(s().detail.id).toBe("codex");
    expect(s().detailPlaced).toBe(true);
    while (mock.pending("dock_set_layout") > 0) mock.release("dock_set_layout");
    await flush();
    expect(s().frame?.detail).not.toBeNull();
    expect(s().detailPlaced).toBe(true);
  });

  it("drops everything on Escape, and ignores Escape at rest", async () => {
    await start();
    // At rest Escape changes nothing at all: the same state, no call, no timer.
    const atRest = s();
    const calls = mock.commandNames().length;
    ctl.escape();
    await advance(1000);
    expect(s()).toBe(atRest);
    expect(mock.commandNames()).toHaveLength(calls);
    await openCard();
    ctl.rowClick("claude");
    expect(s().interaction.pinned).toBe(true);
    ctl.escape();
    await flush();
    expect(s().interaction).toMatchObject({ pinned: false, railHovered: false, collapseGrace: false });
    expect(s().detail.phase).toBe("dismissing");
    await advance(1000);
    expect(s().detail.id).toBeNull();
  });

  it("counts row indices from the fixed end when the rail grows toward its start", async () => {
    await start({
      handlers: { dock_set_layout: (args) => ({ ...sampleDockFrame(args["request"]), anchor: "end" }) },
    });
    await pointer(true);
    await advance(80);
    await pointer(true, 0);
    await advance(180);
    expect(ctl.order().map((r) => r.id)).toEqual(["gemini", "codex", "claude"]);
    expect(s().detail.id).toBe("gemini");
  });
});

describe("clicks", () => {
  it("pins and unpins with the primary row; another row becomes preferred, manual, and pins", async () => {
    await start();
    ctl.rowClick("claude");
    expect(s().interaction.pinned).toBe(true);
    ctl.rowClick("claude");
    expect(s().interaction.pinned).toBe(false);

    ctl.rowClick("codex");
    expect(s().interaction.pinned).toBe(true);
    expect(s().prefs).toMatchObject({ preferred: "codex", manualSelection: true });
    await flush();
    expect(mock.callsOf("set_dock_prefs").at(-1)?.args["patch"]).toEqual({ preferred: "codex", manualSelection: true });
    expect(tracked()).toContainEqual(["dock_provider_switch", { provider: "codex" }]);
    expect(ctl.model().primaryId).toBe("codex");
    await advance(200);
    expect(s().detail.id).toBe("codex");
  });

  it("opens the native menu on a right click", async () => {
    await start();
    ctl.contextMenu();
    await flush();
    expect(mock.callsOf("dock_context_menu")).toHaveLength(1);
  });
});

describe("pointer sources", () => {
  it.each([
    { nativePointer: true, opens: false },
    { nativePointer: false, opens: true },
  ])("page enter and leave events count only without native tracking ($nativePointer)", async ({ nativePointer, opens }) => {
    await start({ handlers: { dock_set_layout: (args) => sampleDockFrame(args["request"], nativePointer) } });
    ctl.domPointer("rail", true);
    ctl.domPointer("row", true, "claude");
    await advance(200);
    expect(s().interaction.railHovered).toBe(opens);
    expect(s().detail.id).toBe(opens ? "claude" : null);
    // Under native tracking the native side's report stands: the page's leave does not undo it.
    if (nativePointer) await pointer(true, 0);
    ctl.domPointer("rail", false);
    expect(s().pointer).toEqual(
      nativePointer ? { railHovered: true, row: 0, detailHovered: false } : { railHovered: false, row: null, detailHovered: false },
    );
  });
});

describe("drag", () => {
  it("starts past 3 px with the press position, swallows the click and closes the card", async () => {
    await start();
    await pointer(true, 0);
    await advance(180);
    expect(s().detail.id).toBe("claude");
    ctl.press(10.4, 20);
    expect(ctl.move(13.4, 20)).toBe(false);
    expect(ctl.move(12.4, 22.2)).toBe(false);
    expect(mock.callsOf("dock_begin_drag")).toHaveLength(0);
    expect(ctl.move(13.5, 20)).toBe(true);
    expect(ctl.move(40, 40)).toBe(false);
    await flush();
    expect(mock.callsOf("dock_begin_drag").map((c) => c.args)).toEqual([{ x: 10, y: 20 }]);
    expect(s().detail.id).toBeNull();
    expect(s().interaction).toMatchObject({ dragging: true, railHovered: false });
    expect(ctl.swallowClick()).toBe(true);
    expect(ctl.swallowClick()).toBe(false);
    // hover is ignored while dragging
    await pointer(true, 1);
    await advance(500);
    expect(s().detail.id).toBeNull();
  });

  it("forgets the swallowed click once a drag from the rail's padding ends off the rows", async () => {
    await start();
    // The press lands on the padding and the release on the rail: the click goes to no row.
    ctl.press(26, 5);
    expect(ctl.move(26, 40)).toBe(true);
    ctl.release();
    mock.emit("tallyfox://dock-settled", { from: { x: 330, y: 156, w: 53, h: 112 }, frame: sampleDockFrame({ rows: 1 }) });
    await advance(0);
    ctl.press(26, 60);
    ctl.release();
    if (!ctl.swallowClick()) ctl.rowClick("claude");
    expect(s().interaction.pinned).toBe(true);
  });

  it("still swallows the click that ends a drag on the row it began on", async () => {
    await start();
    ctl.press(26, 60);
    expect(ctl.move(26, 90)).toBe(true);
    ctl.release();
    expect(ctl.swallowClick()).toBe(true);
    // A press without a drag: its click is a click, even before the timer has run.
    ctl.press(26, 60);
    ctl.release();
    expect(ctl.swallowClick()).toBe(false);
  });

  it("settles: records the edge, adopts the frame, starts the settle offset and keeps the pin", async () => {
    await start();
    ctl.rowClick("claude");
    ctl.press(0, 0);
    ctl.move(10, 0);
    const frame = { ...sampleDockFrame({ rows: 1 }), edge: "bottom", vertical: false, rail: { x: 100, y: 400, w: 124, h: 64 } };
    mock.emit("tallyfox://dock-drag", { attachment: 0.5, edge: "bottom" });
    expect(s().drag).toEqual({ attachment: 0.5, edge: "bottom" });
    mock.emit("tallyfox://dock-settled", { from: { x: 300, y: 100, w: 53, h: 124 }, frame });
    expect(s().frame?.edge).toBe("bottom");
    await flush();
    expect(tracked()).toContainEqual(["dock_drag_end", { edge: "bottom" }]);
    expect(s().drag).toBeNull();
    // centres: (326.5, 162) - (162, 432)
    expect(s().settle).toMatchObject({ dx: 164.5, dy: -270 });
    expect(s().interaction).toEqual({ railHovered: false, detailHovered: false, pinned: true, collapseGrace: false, dragging: false });
    expect(s().pointer).toEqual({ railHovered: false, row: null, detailHovered: false });
    ctl.settleDone();
    expect(s().settle).toBeNull();
  });
});

describe("dismissal handshake", () => {
  it.each([
    { reduced: false, at: 240 },
    { reduced: true, at: 0 },
  ])("closes with the generation after $at ms (reduced motion $reduced)", async ({ reduced, at }) => {
    await start({ reduced });
    mock.emit("tallyfox://dock-dismiss", { generation: 7 });
    await flush();
    expect(s().presence).toBe("leaving");
    if (at > 0) {
      await advance(at - 1);
      expect(mock.callsOf("dock_close")).toHaveLength(0);
      await advance(1);
    }
    expect(mock.callsOf("dock_close").map((c) => c.args)).toEqual([{ generation: 7 }]);
  });

  it("sends nothing when the dock is shown again within 240 ms, and comes back in", async () => {
    await start();
    frames.flush();
    frames.flush();
    expect(s().presence).toBe("present");
    mock.emit("tallyfox://dock-dismiss", { generation: 7 });
    await advance(100);
    mock.emit("tallyfox://dock-present", { generation: 8 });
    await advance(1000);
    expect(mock.callsOf("dock_close")).toHaveLength(0);
    expect(s().presence).toBe("entering");
    frames.flush();
    frames.flush();
    expect(s().presence).toBe("present");
  });

  it("is present at once with reduced motion", async () => {
    await start({ reduced: true });
    expect(s().presence).toBe("present");
  });
});

describe("layout round trip", () => {
  it("asks once per change and ignores a stale reply", async () => {
    await start();
    const before = mock.callsOf("dock_set_layout").length;
    mock.emit("tallyfox://glance", { liveSessions: null, today: null });
    await flush();
    expect(mock.callsOf("dock_set_layout")).toHaveLength(before);

    mock.hold("dock_set_layout");
    ctl.rowClick("claude");
    await flush();
    expect(mock.callsOf("dock_set_layout")).toHaveLength(before + 1);
    expect(mock.callsOf("dock_set_layout").at(-1)?.args["request"]).toEqual({
      rows: 3, totalRows: 3, expanded: true, detail: null, captioned: false,
    });
    ctl.measuredDetail(100);
    await flush();
    expect(mock.callsOf("dock_set_layout")).toHaveLength(before + 2);
    mock.release("dock_set_layout", undefined, 1);
    await flush();
    const fresh = s().frame;
    expect(fresh?.detail).not.toBeNull();
    mock.release("dock_set_layout", { value: { ...sampleDockFrame({ rows: 3 }), rail: { x: 1, y: 1, w: 1, h: 1 } } });
    await flush();
    expect(s().frame).toBe(fresh);
  });

  it("sends its layout again once the settled rail has been drawn, so the native cut follows it", async () => {
    await start();
    ctl.press(0, 0);
    ctl.move(10, 0);
    await flush();
    frames.flush();
    frames.flush();
    mock.emit("tallyfox://dock-settled", { from: { x: 300, y: 100, w: 53, h: 124 }, frame: sampleDockFrame({ rows: 1 }) });
    await flush();
    const settled = mock.callsOf("dock_set_layout").length;
    // Not before the frame it is drawn in.
    frames.flush();
    expect(mock.callsOf("dock_set_layout")).toHaveLength(settled);
    frames.flush();
    await flush();
    expect(mock.callsOf("dock_set_layout")).toHaveLength(settled + 1);
    expect(mock.callsOf("dock_set_layout").at(-1)?.args["request"]).toMatchObject({ rows: 1, expanded: false });
    // Only this one says the rail is drawn: the requests the settle brought at once keep the held cut.
    expect(mock.callsOf("dock_set_layout").map((c) => c.args["drawn"] === true)).toEqual([
      ...Array<boolean>(settled).fill(false),
      true,
    ]);
  });

  it("says a new frame is drawn once it is on screen, and not while a newer request is on its way", async () => {
    await start();
    const drawn = () => mock.callsOf("dock_set_layout").filter((c) => c.args["drawn"] === true);
    frames.flush();
    frames.flush();
    await flush();
    const before = drawn().length;
    mock.hold("dock_set_layout");
    ctl.rowClick("claude");
    await flush();
    ctl.measuredDetail(100);
    await flush();
    // The open rail's frame arrives while the card's request is still on its way: not drawn yet.
    mock.release("dock_set_layout");
    await flush();
    frames.flush();
    frames.flush();
    await flush();
    expect(drawn()).toHaveLength(before);
    // The card's frame: drawn two frames on, with the request that brought it.
    mock.release("dock_set_layout");
    await flush();
    expect(s().frame?.detail).not.toBeNull();
    frames.flush();
    await flush();
    expect(drawn()).toHaveLength(before);
    frames.flush();
    await flush();
    expect(drawn()).toHaveLength(before + 1);
    expect(drawn().at(-1)?.args["request"]).toMatchObject({ rows: 3, expanded: true, detail: { row: 0, height: 100 } });
    // Its own reply brings the same frame: nothing more to say.
    mock.release("dock_set_layout");
    await flush();
    frames.flush();
    frames.flush();
    await flush();
    expect(drawn()).toHaveLength(before + 1);
  });

  it("sends its request again when the dock is presented, and keeps the reply over the stale settle", async () => {
    await start();
    ctl.rowClick("claude");
    await flush();
    const request = mock.callsOf("dock_set_layout").at(-1)?.args["request"];
    expect(request).toMatchObject({ rows: 3, expanded: true });
    const before = mock.callsOf("dock_set_layout").length;
    // A show of the open window: the native request starts over at one row, then the rail settles.
    mock.emit("tallyfox://dock-present", { generation: 9 });
    mock.emit("tallyfox://dock-settled", { from: { x: 330, y: 156, w: 53, h: 112 }, frame: sampleDockFrame({ rows: 1 }) });
    await flush();
    expect(mock.callsOf("dock_set_layout")).toHaveLength(before + 1);
    expect(mock.callsOf("dock_set_layout").at(-1)?.args["request"]).toEqual(request);
    expect(s().frame?.rail).toEqual(sampleDockFrame({ rows: 3 })["rail"]);
  });

  it("follows the native metrics and refreshes quota on request", async () => {
    await start();
    const frame = sampleDockFrame({ rows: 1 });
    mock.emit("tallyfox://dock-metrics", { scale: 0.85, frame });
    await flush();
    expect(s().scale).toBe(0.85);
    const quotaCalls = mock.callsOf("dock_quota").length;
    mock.emit("tallyfox://dock-refresh", null);
    await flush();
    expect(mock.callsOf("dock_quota")).toHaveLength(quotaCalls + 1);
  });
});

describe("preferences", () => {
  it("sends a failing automatic list once, not on every poll", async () => {
    await start({ dock: {}, handlers: { set_dock_prefs: () => { throw "windows-dock.json is locked"; } } });
    expect(mock.callsOf("set_dock_prefs")).toHaveLength(1);
    for (let i = 0; i < 3; i++) {
      await advance(120_000);
      mock.emit("tallyfox://dock-settings-changed", {});
      await flush();
    }
    expect(mock.callsOf("dock_quota").length).toBeGreaterThan(2);
    expect(mock.callsOf("set_dock_prefs")).toHaveLength(1);
  });

  it("sends its automatic list as unasked and, refused over a damaged file, keeps what it shows", async () => {
    // The native side refuses an unasked write over a damaged file, which reads as {} meanwhile.
    let damaged = false;
    await start({
      dock: { theme: "glass", keepExpanded: true },
      handlers: {
        dock_prefs: () => (damaged ? {} : mock.dockDocument),
        set_dock_prefs: (args) => {
          if (args["unasked"] === true && damaged) throw "windows-dock.json is damaged";
          mock.dockDocument = { ...mock.dockDocument, ...(args["patch"] as Record<string, unknown>) };
          return mock.dockDocument;
        },
      },
    });
    const auto = mock.callsOf("set_dock_prefs");
    expect(auto).toHaveLength(1);
    expect(auto[0]?.args["unasked"]).toBe(true);
    const listed = s().prefs.providers;
    expect(listed.length).toBeGreaterThan(0);

    damaged = true;
    mock.dockDocument = { theme: "glass", keepExpanded: true };
    mock.emit("tallyfox://dock-settings-changed", mock.dockDocument);
    await flush();
    expect(mock.callsOf("set_dock_prefs")).toHaveLength(2);
    expect(mock.callsOf("set_dock_prefs")[1]?.args["unasked"]).toBe(true);
    expect(s().prefs).toMatchObject({ theme: "glass", keepExpanded: true });

    // The user's own change is never unasked.
    ctl.rowClick(listed.at(-1) ?? "codex");
    await flush();
    expect(mock.callsOf("set_dock_prefs").at(-1)?.args["unasked"]).toBeUndefined();
  });

  it("asks for quota again when the Claude profile mode changes, adopting prefs but not the scale", async () => {
    await start({ dock: { scale: 0.9, providers: ["claude"], manualSelection: true } });
    expect(s().scale).toBe(0.9);
    const quotaCalls = mock.callsOf("dock_quota").length;
    mock.emit("tallyfox://dock-settings-changed", { scale: 1.1, providers: ["claude"], manualSelection: true, claudeProfiles: "separate" });
    await flush();
    expect(s().prefs.claudeProfiles).toBe("separate");
    expect(s().scale).toBe(0.9);
    expect(mock.callsOf("dock_quota")).toHaveLength(quotaCalls + 1);
  });
});
