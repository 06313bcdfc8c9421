// The Capacity Dock's page: one rail of quota rings and, on hover, the glance card beside it.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, type CSSProperties } from "react";
import { pageNative } from "../foundation/bridge";
import { connectionOf, quotaStore } from "../foundation/quotaStore";
import { useStore } from "../foundation/storeKit";
import { DockGlance } from "./DockGlance";
import { DockRail } from "./DockRail";
import { createDockController, type DockController, type DockViewState } from "./interaction";
import { dockCssVars, glanceMetricsFor, railMetricsFor } from "./metrics";
import { attachMotionFor, dockMotion, motionAllowed, railMotionFor, useAnimatedValue } from "./motion";
import { createDockPrefsClient } from "./prefs";
import { RailGradients } from "./DockRail";
import { bubblePadding, bubblePath, railPath, type Edge } from "./shapes";
import "./dock.css";

// The card keeps still while the rail animates: only its own inputs redraw it.
const GlanceCard = memo(DockGlance);

const opposite: Record<Edge, Edge> = { left: "right", right: "left", top: "bottom", bottom: "top" };

// An opaque fill under a drawn outline, for a desktop without a compositor.
function Backdrop({ at, d, fill }: { at: { x: number; y: number; w: number; h: number }; d: string; fill: string }) {
  return (
    <svg className="dock-backdrop" style={{ left: at.x, top: at.y }} width={at.w} height={at.h} aria-hidden="true">
      <path d={d} fill={fill} />
    </svg>
  );
}

function pageController(): DockController {
  return createDockController({ native: pageNative, prefs: createDockPrefsClient(pageNative, { notify: true }), quota: quotaStore, motionAllowed });
}

export function DockApp({ controller }: { controller?: DockController } = {}) {
  const ctl = useMemo(() => controller ?? pageController(), [controller]);
  const state = useStore(ctl);
  useEffect(() => ctl.start(), [ctl]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") ctl.escape();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [ctl]);
  return <DockView ctl={ctl} state={state} />;
}

function DockView({ ctl, state }: { ctl: DockController; state: DockViewState }) {
  const metrics = railMetricsFor(state.scale);
  const card = glanceMetricsFor(metrics.detailScale);
  const model = ctl.model();
  const rows = ctl.order();
  const wanted = state.prefs.keepExpanded || state.interaction.pinned || state.interaction.railHovered ||
    state.interaction.detailHovered || state.interaction.collapseGrace;
  const progress = useAnimatedValue(wanted ? 1 : 0, railMotionFor, (v) => ctl.expansionSettled(v));
  const attach = useAnimatedValue(state.frame?.docked ? 1 : 0, attachMotionFor);
  const settleTarget = state.settle ? 1 : 0;
  const settleMotion = useCallback(
    () => (state.frame?.docked ? dockMotion.dockAttach : dockMotion.dockDetachMotion),
    [state.frame?.docked],
  );
  const settleProgress = useAnimatedValue(settleTarget, settleMotion, (v) => {
    if (v === 1) ctl.settleDone();
  });
  // The card's clock: read as it opens, in the same render rather than a second one after it.
  const now = useMemo(() => Date.now(), [state.detail.id]);
  const openSettings = useCallback((section: string) => ctl.openSettings(section), [ctl]);
  const press = useRef<number | null>(null);

  const detailRow = state.detail.id === null ? undefined : rows.find((r) => r.id === state.detail.id) ?? model.all.find((r) => r.id === state.detail.id);
  const cardRef = useRef<HTMLDivElement | null>(null);
  const cardDrawn = detailRow !== undefined;
  // The card's height as the browser lays it out anyway: reading it after a render would force
  // a layout of its own inside the script, the largest part of opening the card.
  useEffect(() => {
    const el = cardRef.current;
    if (!el || !cardDrawn || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver((entries) => {
      const box = entries[0]?.borderBoxSize?.[0];
      ctl.measuredDetail(box ? box.blockSize : el.scrollHeight);
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, [ctl, cardDrawn]);
  useLayoutEffect(() => {
    if (typeof ResizeObserver === "undefined" && cardRef.current && state.detail.id !== null)
      ctl.measuredDetail(cardRef.current.scrollHeight);
  }, [ctl, state.detail.id, state.quota, state.glance, state.budget, state.scale]);

  const frame = state.frame;
  const tailSide: Edge = opposite[frame?.bubbleSide ?? "left"];
  const bubbleTheme = state.prefs.detailTheme === "match" ? state.prefs.theme : state.prefs.detailTheme;
  const placed = state.detailPlaced && frame?.detail;
  const width = metrics.detailWidth;
  const height = state.detail.height;
  const pad = bubblePadding(card, tailSide);
  const tail = frame?.detail?.tail ?? ((tailSide === "left" || tailSide === "right" ? height : width) / 2);
  // Without a compositor the window is cut to the laid-out outlines and every pixel left clear
  // inside them shows black: the backdrops fill them while the rail and card move or fade.
  const opaque = !state.composited;
  const backdrop = opaque ? (state.prefs.theme === "glass" ? "#131416" : "#09090A") : null;

  return (
    <main
      className={`dock${opaque ? " is-opaque" : ""}`}
      data-view="dock"
      data-theme-dock={state.prefs.theme}
      data-presence={state.presence}
      style={dockCssVars(metrics, card) as CSSProperties}
      onContextMenu={(e) => {
        e.preventDefault();
        ctl.contextMenu();
      }}
    >
      {backdrop && frame ? (
        <Backdrop
          at={frame.rail}
          fill={backdrop}
          d={railPath(
            metrics,
            frame.edge,
            frame.vertical ? frame.rail.w : frame.rail.h,
            frame.vertical ? frame.rail.h : frame.rail.w,
            frame.docked ? 1 : 0,
          )}
        />
      ) : null}
      {backdrop && placed && frame?.detail && detailRow ? (
        <Backdrop
          at={frame.detail}
          fill={backdrop}
          d={bubblePath(tailSide, frame.detail.w, frame.detail.h, frame.detail.tail)}
        />
      ) : null}
      <DockRail
        rows={rows}
        primaryId={model.primaryId}
        frame={frame}
        metrics={metrics}
        theme={state.prefs.theme}
        shape={state.prefs.gaugeShape}
        captioned={model.captioned}
        loading={model.loading}
        progress={progress}
        attach={attach}
        drag={state.drag}
        dragging={state.interaction.dragging}
        settle={state.settle}
        settleProgress={settleProgress}
        present={state.presence === "present"}
        onRowClick={(id) => {
          if (!ctl.swallowClick()) ctl.rowClick(id);
        }}
        onRowHover={(id, entered) => ctl.domPointer("row", entered, id)}
        onRailHover={(entered) => ctl.domPointer("rail", entered)}
        onPointerDown={(e) => {
          if (e.button !== 0) return;
          const box = e.currentTarget.ownerDocument.documentElement.getBoundingClientRect();
          press.current = e.pointerId;
          e.currentTarget.setPointerCapture?.(e.pointerId);
          ctl.press(e.clientX - box.left, e.clientY - box.top);
        }}
        onPointerMove={(e) => {
          if (press.current !== e.pointerId) return;
          const box = e.currentTarget.ownerDocument.documentElement.getBoundingClientRect();
          ctl.move(e.clientX - box.left, e.clientY - box.top);
        }}
        onPointerUp={(e) => {
          if (press.current === e.pointerId) press.current = null;
          ctl.release();
        }}
      />
      {detailRow ? (
        <div
          className={`dock-detail is-${state.detail.phase} is-tail-${tailSide}${placed ? "" : " is-measuring"}`}
          style={{ left: frame?.detail?.x ?? 0, top: frame?.detail?.y ?? 0, width }}
          onMouseEnter={() => ctl.domPointer("card", true)}
          onMouseLeave={() => ctl.domPointer("card", false)}
        >
          {height > 0 ? (
            <svg className="dock-detail-shape" width={width} height={height} aria-hidden="true">
              <RailGradients />
              <path
                d={bubblePath(tailSide, width, height, tail)}
                fill={bubbleTheme === "glass" ? "url(#dock-glass-fill)" : "url(#dock-rail-fill)"}
              />
              <path d={bubblePath(tailSide, width, height, tail)} fill="url(#dock-rail-glow)" />
              <path
                d={bubblePath(tailSide, width, height, tail)}
                fill="none"
                stroke={bubbleTheme === "glass" ? "rgba(255,255,255,0.20)" : "rgba(255,255,255,0.09)"}
                strokeWidth={Math.max(0.5, metrics.detailScale)}
              />
            </svg>
          ) : null}
          <div
            className="dock-detail-body"
            ref={cardRef}
            style={{ paddingTop: pad.top, paddingRight: pad.right, paddingBottom: pad.bottom, paddingLeft: pad.left }}
          >
            <GlanceCard
              row={detailRow}
              connection={model.loading ? "loading" : connectionOf(detailRow, state.quota, now)}
              quota={state.quota}
              glance={state.glance}
              budget={state.budget}
              metrics={card}
              glyphSize={metrics.detailGlyphSize}
              now={now}
              onConnect={openSettings}
            />
          </div>
        </div>
      ) : null}
    </main>
  );
}
