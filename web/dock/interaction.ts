// The dock view's behaviour: hover, pin, expansion and the glance card, the layout round trip
// with the native side, the start of a drag, and the view's half of the dismissal handshake.
// State changes go through `reduceDock`; timers run on an injected scheduler so tests can
// drive time, and animation frames are injected the same way.
import type { Native } from "../foundation/bridge";
import { emptyQuotaState, type QuotaState } from "../foundation/quotaStore";
import { Listeners, realScheduler, subscribeEvent, type EventSubscription, type Scheduler } from "../foundation/storeKit";
import { createTelemetryClient } from "../foundation/telemetry";
import { emptyGlance, watchDailyBudget, watchGlance, type Glance } from "./feeds";
import { dockMotion } from "./motion";
import { defaultDockPrefs, type DockPrefs, type DockPrefsClient, type DockPrefsPatch } from "./prefs";
import { createAutoProviderList, orderedRows, rowModel, type Anchor, type DockRow, type RowModel } from "./rows";
import type { Edge } from "./shapes";

export interface DockRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface DetailRect extends DockRect {
  /** Distance along the rail from the bubble's start to its row's centre. */
  tail: number;
}

export interface DockFrame {
  rail: DockRect;
  edge: Edge;
  vertical: boolean;
  docked: boolean;
  alongPad: number;
  anchor: Anchor;
  bubbleSide: Edge;
  detail: DetailRect | null;
  nativePointer: boolean;
}

export interface LayoutRequest {
  rows: number;
  totalRows: number;
  expanded: boolean;
  detail: { row: number; height: number } | null;
  captioned: boolean;
}

export interface Interaction {
  railHovered: boolean;
  detailHovered: boolean;
  pinned: boolean;
  collapseGrace: boolean;
  dragging: boolean;
}

export interface PointerState {
  railHovered: boolean;
  row: number | null;
  detailHovered: boolean;
}

export type DetailPhase = "entering" | "shown" | "dismissing";
export type Presence = "entering" | "present" | "leaving";

export interface DetailState {
  id: string | null;
  phase: DetailPhase;
  /** Measured card height; 0 until measured. */
  height: number;
}

export interface DockViewState {
  prefs: DockPrefs;
  prefsLoaded: boolean;
  quota: QuotaState;
  glance: Glance;
  budget: number | null;
  interaction: Interaction;
  pointer: PointerState;
  expanded: boolean;
  detail: DetailState;
  frame: DockFrame | null;
  /** The open detail has a laid-out bubble in the current frame. */
  detailPlaced: boolean;
  scale: number;
  drag: { attachment: number; edge: Edge | null } | null;
  settle: { dx: number; dy: number; key: number } | null;
  presence: Presence;
  /** A compositor blends the window with the desktop; without one its clear pixels show black. */
  composited: boolean;
}

export const idleInteraction: Interaction = Object.freeze({
  railHovered: false,
  detailHovered: false,
  pinned: false,
  collapseGrace: false,
  dragging: false,
});

export const idlePointer: PointerState = Object.freeze({ railHovered: false, row: null, detailHovered: false });
const noDetail: DetailState = Object.freeze({ id: null, phase: "entering", height: 0 });

export const initialDockState: DockViewState = Object.freeze({
  prefs: defaultDockPrefs,
  prefsLoaded: false,
  quota: emptyQuotaState,
  glance: emptyGlance,
  budget: null,
  interaction: idleInteraction,
  pointer: idlePointer,
  expanded: false,
  detail: noDetail,
  frame: null,
  detailPlaced: false,
  scale: defaultDockPrefs.scale,
  drag: null,
  settle: null,
  presence: "entering",
  composited: true,
});

export const expandedBy = (i: Interaction): boolean => i.pinned || i.railHovered || i.detailHovered || i.collapseGrace;
export const canDismissDetail = (i: Interaction): boolean =>
  !i.pinned && !i.railHovered && !i.detailHovered && !i.dragging;
export const wantsExpanded = (s: DockViewState): boolean => s.prefs.keepExpanded || expandedBy(s.interaction);

export type DockAction =
  | { type: "prefs"; prefs: DockPrefs; withScale: boolean }
  | { type: "quota"; quota: QuotaState }
  | { type: "glance"; glance: Glance }
  | { type: "budget"; cost: number | null }
  | { type: "railHover"; hovered: boolean }
  | { type: "graceEnd" }
  | { type: "cardHover"; hovered: boolean }
  | { type: "pin"; pinned: boolean }
  | { type: "detailOpen"; id: string }
  | { type: "detailPhase"; phase: DetailPhase }
  | { type: "detailClear" }
  | { type: "detailHeight"; height: number }
  | { type: "pointer"; pointer: PointerState }
  | { type: "reset"; keep: "dragging" | "pinned" }
  | { type: "dragStart" }
  | { type: "expanded"; expanded: boolean }
  | { type: "frame"; frame: DockFrame; detailPlaced: boolean; scale?: number }
  | { type: "dragFeedback"; attachment: number; edge: Edge | null }
  | { type: "settled"; from: DockRect; frame: DockFrame; key: number }
  | { type: "settleDone" }
  | { type: "presence"; presence: Presence }
  | { type: "composited"; composited: boolean };

export function reduceDock(s: DockViewState, a: DockAction): DockViewState {
  const i = s.interaction;
  switch (a.type) {
    case "prefs":
      return { ...s, prefs: a.prefs, prefsLoaded: s.prefsLoaded || a.withScale, scale: a.withScale ? a.prefs.scale : s.scale };
    case "quota":
      return { ...s, quota: a.quota };
    case "glance":
      return { ...s, glance: a.glance };
    case "budget":
      return { ...s, budget: a.cost };
    case "railHover":
      return { ...s, interaction: { ...i, railHovered: a.hovered, collapseGrace: !a.hovered } };
    case "graceEnd":
      return { ...s, interaction: { ...i, collapseGrace: false } };
    case "cardHover":
      return { ...s, interaction: { ...i, detailHovered: a.hovered } };
    case "pin":
      return { ...s, interaction: { ...i, pinned: a.pinned } };
    case "detailOpen": {
      // Moving from one shown card to another row skips the entrance. A card already placed
      // stays drawn where it is, whatever its phase, until the new row's frame places it: the
      // native side keeps what it was told is drawn in the window's cut, and a card hidden
      // meanwhile would leave its place black there without a compositor.
      const moving = s.detail.id !== null && s.detail.phase === "shown";
      return {
        ...s,
        detail: { id: a.id, phase: moving ? "shown" : "entering", height: s.detail.height },
        detailPlaced: s.detail.id !== null && s.detailPlaced,
      };
    }
    case "detailPhase":
      return { ...s, detail: { ...s.detail, phase: a.phase } };
    case "detailClear":
      return { ...s, detail: noDetail, detailPlaced: false };
    case "detailHeight":
      return { ...s, detail: { ...s.detail, height: a.height } };
    case "pointer":
      return { ...s, pointer: a.pointer };
    case "reset":
      return {
        ...s,
        interaction: { ...idleInteraction, ...(a.keep === "dragging" ? { dragging: i.dragging } : { pinned: i.pinned }) },
      };
    case "dragStart":
      return { ...s, interaction: { ...i, dragging: true, railHovered: false, detailHovered: false, collapseGrace: false } };
    case "expanded":
      return { ...s, expanded: a.expanded };
    case "frame":
      return { ...s, frame: a.frame, detailPlaced: a.detailPlaced, scale: a.scale ?? s.scale };
    case "dragFeedback":
      return { ...s, drag: { attachment: a.attachment, edge: a.edge } };
    case "settled": {
      const rail = a.frame.rail;
      const dx = a.from.x + a.from.w / 2 - (rail.x + rail.w / 2);
      const dy = a.from.y + a.from.h / 2 - (rail.y + rail.h / 2);
      return {
        ...s,
        frame: a.frame,
        detailPlaced: false,
        drag: null,
        settle: { dx, dy, key: a.key },
        interaction: { ...idleInteraction, pinned: i.pinned },
        pointer: idlePointer,
      };
    }
    case "settleDone":
      return { ...s, settle: null };
    case "presence":
      return { ...s, presence: a.presence };
    case "composited":
      return s.composited === a.composited ? s : { ...s, composited: a.composited };
  }
}

/** Animation frames, injected like the scheduler. */
export interface FrameSource {
  request(fn: () => void): unknown;
  cancel(handle: unknown): void;
}

export const realFrames: FrameSource = {
  request: (fn) => requestAnimationFrame(() => fn()),
  cancel: (h) => cancelAnimationFrame(h as number),
};

export interface DockDeps {
  native: Native;
  prefs: DockPrefsClient;
  quota: { subscribeQuota(listener: (s: QuotaState) => void): () => void; refreshQuota(): Promise<void> };
  scheduler?: Scheduler;
  frames?: FrameSource;
  motionAllowed?: () => boolean;
}

export type DomPart = "rail" | "row" | "card";

export interface DockController {
  getState(): DockViewState;
  subscribe(listener: (s: DockViewState) => void): () => void;
  /** Starts the feeds and native listeners; the returned function stops everything. */
  start(): () => void;
  model(): RowModel;
  order(): DockRow[];
  /** Enter and leave events of the page itself; ignored while the native side tracks the pointer. */
  domPointer(part: DomPart, entered: boolean, rowId?: string): void;
  rowClick(id: string): void;
  escape(): void;
  contextMenu(): void;
  openSettings(section: string): void;
  press(x: number, y: number): void;
  /** True when this move started a drag. */
  move(x: number, y: number): boolean;
  release(): void;
  /** True once after a drag: the click that ends the press is not a click. */
  swallowClick(): boolean;
  expansionSettled(progress: number): void;
  measuredDetail(height: number): void;
  settleDone(): void;
}

type TimerName = "expand" | "collapse" | "detailShow" | "detailExit";
const hoverTimers: TimerName[] = ["expand", "collapse", "detailShow", "detailExit"];

function readRect(raw: unknown): DockRect | null {
  const r = raw as Partial<DockRect> | null;
  if (!r || typeof r !== "object") return null;
  const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  return { x: n(r.x), y: n(r.y), w: n(r.w), h: n(r.h) };
}

function readFrame(raw: unknown): DockFrame | null {
  if (!raw || typeof raw !== "object") return null;
  const f = raw as DockFrame;
  return readRect(f.rail) ? f : null;
}

export function createDockController(deps: DockDeps): DockController {
  const { native, prefs: prefsClient } = deps;
  const scheduler = deps.scheduler ?? realScheduler;
  const frames = deps.frames ?? realFrames;
  const motionAllowed = deps.motionAllowed ?? (() => true);
  const telemetry = createTelemetryClient(native);
  const listeners = new Listeners<DockViewState>();
  const nextAutoPatch = createAutoProviderList();

  let state = initialDockState;
  const timers = new Map<string, unknown>();
  let framesPending: unknown[] = [];
  let cachedModel: { prefs: DockPrefs; quota: QuotaState; model: RowModel } | null = null;
  let lastLayoutKey: string | null = null;
  let layoutSeq = 0;
  let answeredSeq = 0;
  // The frame the native side last heard is drawn: without a compositor the window's cut shows no
  // more than that, as a part cut in before it is drawn shows black.
  let drawnFrame: string | null = null;
  let drawnScheduled = false;
  let settleKey = 0;
  let pressAt: { x: number; y: number; dragged: boolean } | null = null;
  let clickSwallowed = false;
  let presenceScheduled = false;
  let shownScheduled = false;
  let autoChecked: { prefs: DockPrefs; quota: QuotaState } | null = null;
  let started = false;

  function model(): RowModel {
    if (!cachedModel || cachedModel.prefs !== state.prefs || cachedModel.quota !== state.quota) {
      cachedModel = { prefs: state.prefs, quota: state.quota, model: rowModel(state.prefs, state.quota) };
    }
    return cachedModel.model;
  }

  const order = () => orderedRows(model(), state.expanded, state.frame?.anchor ?? "start");

  function dispatch(action: DockAction): void {
    const before = state;
    state = reduceDock(state, action);
    if (state === before) return;
    listeners.emit(state);
    if (started) follow(before);
  }

  function after(name: string, ms: number, fn: () => void): void {
    cancel(name);
    timers.set(
      name,
      scheduler.setTimeout(() => {
        timers.delete(name);
        fn();
      }, ms),
    );
  }

  function cancel(...names: string[]): void {
    for (const name of names) {
      if (timers.has(name)) scheduler.clearTimeout(timers.get(name));
      timers.delete(name);
    }
  }

  function nextFrame(fn: () => void): void {
    const handle = frames.request(() => {
      framesPending = framesPending.filter((h) => h !== handle);
      fn();
    });
    framesPending.push(handle);
  }

  // What follows from a state change: expansion, the layout request, card and presence phases,
  // the automatic provider list.
  function follow(before: DockViewState): void {
    if (wantsExpanded(state) && !state.expanded) dispatch({ type: "expanded", expanded: true });
    syncLayout();
    if (state.frame !== before.frame) confirmDrawn();
    if (state.detail.id !== null && state.detail.phase === "entering" && state.detailPlaced && !shownScheduled) {
      shownScheduled = true;
      nextFrame(() => {
        shownScheduled = false;
        if (state.detail.phase === "entering" && state.detailPlaced) dispatch({ type: "detailPhase", phase: "shown" });
      });
    }
    if (state.presence === "entering" && state.frame && !presenceScheduled) {
      if (!motionAllowed()) dispatch({ type: "presence", presence: "present" });
      else {
        presenceScheduled = true;
        nextFrame(() =>
          nextFrame(() => {
            presenceScheduled = false;
            if (state.presence === "entering") dispatch({ type: "presence", presence: "present" });
          }),
        );
      }
    }
    if (before.prefsLoaded && state.prefs.claudeProfiles !== before.prefs.claudeProfiles) void deps.quota.refreshQuota();
    runAutoProviderList();
  }

  function runAutoProviderList(): void {
    if (!state.prefsLoaded || state.quota.fetchedAt === null) return;
    if (autoChecked && autoChecked.prefs === state.prefs && autoChecked.quota === state.quota) return;
    autoChecked = { prefs: state.prefs, quota: state.quota };
    const patch = nextAutoPatch(state.prefs, state.quota);
    // Not the user's change: over a damaged file it is refused, and the view keeps what it shows
    // rather than take the file's defaults (which would only ask for the same list again).
    if (patch)
      void prefsClient.saveDockPrefs(patch, { unasked: true }).then((saved) => {
        if (!saved.refused) adoptPrefs(saved.prefs);
      });
  }

  const adoptPrefs = (prefs: DockPrefs) => dispatch({ type: "prefs", prefs, withScale: false });

  function layoutRequest(): LayoutRequest {
    const rows = order();
    const m = model();
    const index = state.detail.id === null ? -1 : rows.findIndex((r) => r.id === state.detail.id);
    return {
      rows: rows.length,
      totalRows: Math.max(1, m.list.length),
      expanded: state.expanded,
      detail: index >= 0 && state.detail.height > 0 ? { row: index, height: state.detail.height } : null,
      captioned: m.captioned,
    };
  }

  // `drawn`: the view has drawn what it shows now (the native side may then cut to all of it).
  function syncLayout(drawn = false): void {
    const request = layoutRequest();
    const key = JSON.stringify([request, state.scale]);
    if (key === lastLayoutKey && !drawn) return;
    lastLayoutKey = key;
    const seq = ++layoutSeq;
    const detailId = request.detail ? state.detail.id : null;
    const answered = () => {
      if (seq === layoutSeq) answeredSeq = seq;
    };
    native.invoke<unknown>("dock_set_layout", drawn ? { request, drawn } : { request }).then(
      (reply) => {
        answered();
        const frame = readFrame(reply);
        // A reply to an older request would undo a newer one.
        if (!frame || seq !== layoutSeq) return;
        adoptFrame(frame, detailId !== null && detailId === state.detail.id && frame.detail !== null);
      },
      answered,
    );
  }

  // Tells the native side a new frame is drawn once it is on screen (two frames on: the first
  // draws it) by sending the layout again, marked drawn. Not while a drag moves the window, not
  // while a request is on its way (its frame is not drawn yet), and not for a frame that came
  // after the wait began: the wait starts over for it.
  function confirmDrawn(): void {
    if (drawnScheduled || !state.frame || dragging() || JSON.stringify(state.frame) === drawnFrame) return;
    drawnScheduled = true;
    const waited = state.frame;
    nextFrame(() =>
      nextFrame(() => {
        drawnScheduled = false;
        if (state.frame !== waited) return confirmDrawn();
        if (!state.frame || dragging() || answeredSeq !== layoutSeq) return;
        const key = JSON.stringify(state.frame);
        if (key === drawnFrame) return;
        drawnFrame = key;
        syncLayout(true);
      }),
    );
  }

  function adoptFrame(frame: DockFrame, detailPlaced: boolean, scale?: number): void {
    dispatch({ type: "frame", frame, detailPlaced, ...(scale !== undefined && { scale }) });
  }

  // ---- hover, pin and detail

  const dragging = () => state.interaction.dragging;

  function railEntered(): void {
    if (dragging()) return;
    cancel("expand", "collapse");
    after("expand", dockMotion.railHoverOpenDelay, () => {
      if (state.pointer.railHovered) dispatch({ type: "railHover", hovered: true });
    });
  }

  function railLeft(): void {
    if (dragging()) return;
    cancel("expand", "collapse");
    dispatch({ type: "railHover", hovered: false });
    scheduleCollapse();
  }

  function scheduleCollapse(): void {
    after("collapse", dockMotion.railHoverCloseDelay, () => {
      dispatch({ type: "graceEnd" });
      if (canDismissDetail(state.interaction)) closeDetail(true);
    });
  }

  function rowEntered(id: string): void {
    if (dragging()) return;
    cancel("detailShow", "detailExit", "collapse");
    after("detailShow", dockMotion.detailShowDelay, () => openDetail(id));
  }

  function rowLeft(id: string): void {
    if (dragging()) return;
    cancel("detailShow", "detailExit");
    if (state.detail.id !== id) return;
    after("detailExit", dockMotion.detailExitDelay, () => {
      if (state.interaction.detailHovered) return;
      closeDetail(true);
      scheduleCollapse();
    });
  }

  function cardHovered(hovered: boolean): void {
    if (dragging()) return;
    cancel("collapse", "detailExit");
    dispatch({ type: "cardHover", hovered });
    if (hovered && state.detail.phase === "dismissing") {
      cancel("dismiss");
      dispatch({ type: "detailPhase", phase: "shown" });
    }
    if (!hovered) scheduleCollapse();
  }

  function openDetail(id: string): void {
    cancel("dismiss");
    if (state.detail.id === id) {
      if (state.detail.phase === "dismissing") dispatch({ type: "detailPhase", phase: "shown" });
      return;
    }
    telemetry.trackEvent("glance_open");
    dispatch({ type: "detailOpen", id });
  }

  function closeDetail(animated: boolean): void {
    if (state.detail.id === null) return;
    if (!animated) {
      cancel("dismiss");
      dispatch({ type: "detailClear" });
      return;
    }
    if (state.detail.phase === "dismissing") return;
    dispatch({ type: "detailPhase", phase: "dismissing" });
    after("dismiss", dockMotion.detailDismiss, () => dispatch({ type: "detailClear" }));
  }

  function rowClick(id: string): void {
    if (dragging()) return;
    cancel("expand", "collapse");
    if (id !== model().primaryId) {
      telemetry.trackEvent("dock_provider_switch", { provider: id });
      const patch: DockPrefsPatch = { preferred: id, manualSelection: true };
      dispatch({ type: "prefs", prefs: { ...state.prefs, preferred: id, manualSelection: true }, withScale: false });
      void prefsClient.patchDockPrefs(patch).then(adoptPrefs);
      dispatch({ type: "pin", pinned: true });
    } else {
      dispatch({ type: "pin", pinned: !state.interaction.pinned });
    }
    openDetail(id);
  }

  function escape(): void {
    if (!expandedBy(state.interaction)) return;
    cancel(...hoverTimers);
    dispatch({ type: "reset", keep: "dragging" });
    closeDetail(true);
  }

  // ---- pointer sources

  function applyPointer(next: PointerState): void {
    const prev = state.pointer;
    const rows = order();
    dispatch({ type: "pointer", pointer: next });
    if (next.detailHovered !== prev.detailHovered) cardHovered(next.detailHovered);
    if (next.railHovered !== prev.railHovered) (next.railHovered ? railEntered : railLeft)();
    if (next.row !== prev.row) {
      const left = prev.row === null ? undefined : rows[prev.row];
      const entered = next.row === null ? undefined : rows[next.row];
      if (left) rowLeft(left.id);
      if (entered) rowEntered(entered.id);
    }
  }

  function domPointer(part: DomPart, entered: boolean, rowId?: string): void {
    if (state.frame?.nativePointer) return;
    const p = state.pointer;
    if (part === "rail") applyPointer(entered ? { ...p, railHovered: true } : { ...p, railHovered: false, row: null });
    else if (part === "card") applyPointer({ ...p, detailHovered: entered });
    else {
      const index = order().findIndex((r) => r.id === rowId);
      if (entered && index >= 0) applyPointer({ ...p, row: index });
      else if (!entered && index === p.row) applyPointer({ ...p, row: null });
    }
  }

  function readPointer(raw: unknown): PointerState {
    const p = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
    const row = p["row"];
    return {
      railHovered: p["railHovered"] === true,
      row: typeof row === "number" && Number.isInteger(row) && row >= 0 ? row : null,
      detailHovered: p["detailHovered"] === true,
    };
  }

  // ---- drag

  function press(x: number, y: number): void {
    // A new press is a new gesture: whatever the last drag left to swallow is gone.
    clickSwallowed = false;
    cancel("unswallow");
    pressAt = { x, y, dragged: false };
  }

  function release(): void {
    const dragged = pressAt?.dragged ?? false;
    pressAt = null;
    // The click that ends a drag comes right after its release, and only when the release lands
    // on the row the press began on; past it the gesture is over, so the flag goes.
    if (dragged) after("unswallow", 0, () => (clickSwallowed = false));
  }

  function move(x: number, y: number): boolean {
    if (!pressAt || pressAt.dragged) return false;
    if (Math.hypot(x - pressAt.x, y - pressAt.y) <= dockMotion.dragThreshold) return false;
    pressAt.dragged = true;
    clickSwallowed = true;
    cancel(...hoverTimers);
    closeDetail(false);
    // The native side forgets what was drawn when the drag begins.
    drawnFrame = null;
    dispatch({ type: "dragStart" });
    native.invoke("dock_begin_drag", { x: Math.round(pressAt.x), y: Math.round(pressAt.y) }).catch(() => {});
    return true;
  }

  function swallowClick(): boolean {
    const swallowed = clickSwallowed;
    clickSwallowed = false;
    return swallowed;
  }

  // ---- native events

  function onSettled(raw: unknown): void {
    const p = (raw ?? {}) as { from?: unknown; frame?: unknown };
    const frame = readFrame(p.frame);
    if (!frame) return;
    telemetry.trackEvent("dock_drag_end", { edge: frame.edge });
    cancel(...hoverTimers);
    closeDetail(false);
    // The native side keeps the held rail in the window's cut until it hears the dropped one is
    // drawn, even if nothing of the frame changed.
    drawnFrame = null;
    dispatch({ type: "settled", from: readRect(p.from) ?? frame.rail, frame, key: ++settleKey });
  }

  function onDismiss(raw: unknown): void {
    const generation = (raw as { generation?: unknown } | null)?.generation;
    closeDetail(true);
    dispatch({ type: "presence", presence: "leaving" });
    const close = () => void native.invoke("dock_close", { generation }).catch(() => {});
    if (motionAllowed()) after("close", dockMotion.dockDetach, close);
    else {
      cancel("close");
      close();
    }
  }

  function onPresent(): void {
    cancel("close");
    if (state.presence !== "present") dispatch({ type: "presence", presence: "entering" });
    // A dock shown again starts over on the native side with a one-row request and nothing drawn:
    // send ours again, although nothing of it changed here.
    lastLayoutKey = null;
    drawnFrame = null;
    syncLayout();
  }

  function start(): () => void {
    started = true;
    const stops: Array<() => void> = [];
    const on = (event: string, handler: (payload: unknown) => void) => {
      const sub: EventSubscription = subscribeEvent<unknown>(native, event, handler);
      stops.push(() => sub.dispose());
    };
    stops.push(deps.quota.subscribeQuota((quota) => dispatch({ type: "quota", quota })));
    stops.push(watchGlance(native, (glance) => dispatch({ type: "glance", glance })));
    stops.push(watchDailyBudget(native, (cost) => dispatch({ type: "budget", cost })));
    let live = true;
    void prefsClient.loadDockPrefs().then((prefs) => {
      if (live) dispatch({ type: "prefs", prefs, withScale: true });
    });
    stops.push(prefsClient.onDockPrefsChanged(adoptPrefs));
    on("tallyfox://dock-pointer", (p) => applyPointer(readPointer(p)));
    on("tallyfox://dock-drag", (raw) => {
      const p = (raw ?? {}) as { attachment?: unknown; edge?: unknown; frame?: unknown };
      const attachment = typeof p.attachment === "number" && Number.isFinite(p.attachment) ? p.attachment : 0;
      dispatch({ type: "dragFeedback", attachment, edge: typeof p.edge === "string" ? (p.edge as Edge) : null });
      const frame = readFrame(p.frame);
      if (frame) adoptFrame(frame, false);
    });
    on("tallyfox://dock-metrics", (raw) => {
      const p = (raw ?? {}) as { scale?: unknown; frame?: unknown };
      const frame = readFrame(p.frame);
      const scale = typeof p.scale === "number" && Number.isFinite(p.scale) ? p.scale : state.scale;
      if (frame) adoptFrame(frame, false, scale);
    });
    on("tallyfox://dock-settled", onSettled);
    on("tallyfox://dock-dismiss", onDismiss);
    on("tallyfox://dock-present", onPresent);
    on("tallyfox://dock-refresh", () => void deps.quota.refreshQuota());
    // Whether the desktop blends the window: asked once, then told on every change.
    const composited = (raw: unknown) => {
      const t = (raw as { transparent?: unknown } | null)?.transparent;
      if (typeof t === "boolean") dispatch({ type: "composited", composited: t });
    };
    let told = false;
    on("tallyfox://composited-changed", (raw) => {
      told = true;
      composited(raw);
    });
    native.invoke<unknown>("platform_info").then((info) => {
      if (live && !told) composited(info);
    }, () => {});
    follow(state);
    return () => {
      live = false;
      started = false;
      for (const stop of stops) stop();
      for (const name of [...timers.keys()]) cancel(name);
      for (const h of framesPending) frames.cancel(h);
      framesPending = [];
      presenceScheduled = shownScheduled = drawnScheduled = false;
    };
  }

  return {
    getState: () => state,
    subscribe: (listener) => listeners.add(listener),
    start,
    model,
    order,
    domPointer,
    rowClick,
    escape,
    contextMenu: () => void native.invoke("dock_context_menu").catch(() => {}),
    openSettings: (section) => void native.invoke("open_settings_window", { section }).catch(() => {}),
    press,
    move,
    release,
    swallowClick,
    expansionSettled: (progress) => {
      if (progress <= 0 && !wantsExpanded(state)) dispatch({ type: "expanded", expanded: false });
    },
    measuredDetail: (height) => {
      const h = Math.ceil(height);
      if (state.detail.id !== null && h !== state.detail.height) dispatch({ type: "detailHeight", height: h });
    },
    settleDone: () => dispatch({ type: "settleDone" }),
  };
}
