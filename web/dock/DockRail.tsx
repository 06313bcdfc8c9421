// The rail and its rings. Geometry comes from the native frame; the shape morphs with the
// attachment and the length grows with the expansion progress.
import type { CSSProperties, ReactElement } from "react";
import { headlineWindow, severityOf } from "../foundation/quotaStore";
import { ProviderLogo } from "../foundation/providerLogos";
import type { DockFrame } from "./interaction";
import { ringColors, type RailMetrics } from "./metrics";
import { enterTransform } from "./motion";
import type { DockTheme, GaugeShape } from "./prefs";
import { baseIdOf, ringPercent, type Anchor, type DockRow as RowData } from "./rows";
import { gaugePath, railAlongPad, railLength, railPath, type Edge } from "./shapes";

export function RailGradients() {
  return (
    <defs>
      <linearGradient id="dock-rail-fill" x1="0" y1="0" x2="1" y2="1">
        <stop offset="0" stopColor="#131416" />
        <stop offset="0.46" stopColor="#09090A" />
        <stop offset="1" stopColor="#030304" />
      </linearGradient>
      <linearGradient id="dock-glass-fill" x1="0" y1="0" x2="1" y2="1">
        <stop offset="0" stopColor="#2A2C31" stopOpacity="0.6" />
        <stop offset="0.46" stopColor="#131416" stopOpacity="0.66" />
        <stop offset="1" stopColor="#060607" stopOpacity="0.74" />
      </linearGradient>
      <linearGradient id="dock-glass-edge" x1="0" y1="0" x2="0" y2="1">
        <stop offset="0" stopColor="#fff" stopOpacity="0.22" />
        <stop offset="0.55" stopColor="#fff" stopOpacity="0.14" />
        <stop offset="1" stopColor="#fff" stopOpacity="0.2" />
      </linearGradient>
      <linearGradient id="dock-rail-edge" x1="0" y1="0" x2="0" y2="1">
        <stop offset="0" stopColor="#fff" stopOpacity="0.05" />
        <stop offset="0.55" stopColor="#fff" stopOpacity="0.09" />
        <stop offset="0.86" stopColor="#fff" stopOpacity="0.14" />
        <stop offset="1" stopColor="#fff" stopOpacity="0.08" />
      </linearGradient>
      <radialGradient id="dock-rail-glow" cx="0" cy="0" r="180" gradientUnits="userSpaceOnUse">
        <stop offset="0" stopColor="#fff" stopOpacity="0.055" />
        <stop offset="1" stopColor="#fff" stopOpacity="0" />
      </radialGradient>
    </defs>
  );
}

export function DockRing({ percent, metrics, shape }: { percent: number | null; metrics: RailMetrics; shape: GaugeShape }) {
  const s = metrics.scale;
  const box = metrics.ringSize + 2 * metrics.ringMargin;
  const d = gaugePath(shape, box, metrics.ringSize);
  const stroke = metrics.ringStroke;
  return (
    <svg className="dock-ring" width={box} height={box} viewBox={`0 0 ${box} ${box}`} aria-hidden="true">
      <defs>
        <linearGradient id="dock-ring-sheen" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#fff" stopOpacity="0.16" />
          <stop offset="0.5" stopColor="#fff" stopOpacity="0.07" />
          <stop offset="1" stopColor="#fff" stopOpacity="0.12" />
        </linearGradient>
      </defs>
      <path d={d} fill="none" stroke="rgba(0,0,0,0.74)" strokeWidth={stroke + 2 * s} />
      <path d={d} fill="none" stroke="url(#dock-ring-sheen)" strokeWidth={stroke + 0.6 * s} />
      {percent === null ? (
        <path
          className="dock-ring-empty"
          d={d}
          fill="none"
          stroke="rgba(255,255,255,0.24)"
          strokeWidth={2 * s}
          strokeDasharray={`${3 * s} ${4 * s}`}
        />
      ) : (
        <path
          className="dock-ring-arc"
          d={d}
          fill="none"
          stroke={ringColors[severityOf(percent)]}
          strokeWidth={stroke}
          strokeLinecap="round"
          pathLength={100}
          strokeDasharray={`${percent.toFixed(2)} 100`}
        />
      )}
    </svg>
  );
}

interface RowProps {
  row: RowData;
  metrics: RailMetrics;
  shape: GaugeShape;
  loading: boolean;
  primary: boolean;
  progress: number;
  vertical: boolean;
  rowHeight: number;
  thickness: number;
  onClick(id: string): void;
  onHover(id: string, entered: boolean): void;
}

export function DockRow({ row, metrics, shape, loading, primary, progress, vertical, rowHeight, thickness, onClick, onHover }: RowProps) {
  const percent = ringPercent(row);
  const shift = primary ? 0 : metrics.rowReveal * (1 - progress);
  const style: CSSProperties = {
    width: vertical ? thickness - 2 * metrics.railCrossPad : rowHeight,
    height: vertical ? rowHeight : thickness - 2 * metrics.railCrossPad,
    opacity: primary ? 1 : progress,
    transform: shift === 0 ? undefined : vertical ? `translateY(${shift}px)` : `translateX(${shift}px)`,
  };
  const color = percent === null ? undefined : ringColors[severityOf(percent)];
  return (
    <button
      type="button"
      className={`dock-row${primary ? " is-primary" : ""}`}
      aria-label={`${row.name} usage`}
      data-row={row.id}
      style={style}
      onClick={() => onClick(row.id)}
      onMouseEnter={() => onHover(row.id, true)}
      onMouseLeave={() => onHover(row.id, false)}
    >
      <span className="dock-gauge">
        <DockRing percent={percent} metrics={metrics} shape={shape} />
        <span className={`dock-logo${loading ? " is-loading" : ""}`}>
          <ProviderLogo id={baseIdOf(row)} size={metrics.providerIconSize} />
        </span>
        {row.error ? <span className="dock-alert" /> : null}
      </span>
      <span className={`dock-pct${percent === null ? " is-empty" : ""}`} style={{ color }}>
        {percent === null ? "--" : `${percent}%`}
      </span>
      {row.caption ? <span className="dock-caption">{row.caption}</span> : null}
    </button>
  );
}

export interface RailProps {
  rows: RowData[];
  primaryId: string;
  frame: DockFrame | null;
  metrics: RailMetrics;
  theme: DockTheme;
  shape: GaugeShape;
  captioned: boolean;
  loading: boolean;
  progress: number;
  attach: number;
  drag: { attachment: number; edge: Edge | null } | null;
  dragging: boolean;
  settle: { dx: number; dy: number } | null;
  settleProgress: number;
  present: boolean;
  onRowClick(id: string): void;
  onRowHover(id: string, entered: boolean): void;
  onRailHover(entered: boolean): void;
  onPointerDown(e: React.PointerEvent<HTMLDivElement>): void;
  onPointerMove(e: React.PointerEvent<HTMLDivElement>): void;
  onPointerUp(e: React.PointerEvent<HTMLDivElement>): void;
}

const isVerticalEdge = (edge: Edge) => edge === "left" || edge === "right";

export function DockRail(p: RailProps): ReactElement {
  const { frame, metrics } = p;
  const vertical = frame?.vertical ?? true;
  const thickness = vertical ? metrics.railWidth : metrics.horizontalRailWidth;
  const dragEdge = p.drag?.edge && isVerticalEdge(p.drag.edge) === vertical ? p.drag.edge : null;
  const attach = p.dragging ? (dragEdge ? (p.drag?.attachment ?? 0) : 0) : p.attach;
  const edge: Edge = dragEdge ?? frame?.edge ?? "right";
  const rowHeight = p.captioned ? metrics.rowHeight + metrics.captionLine + metrics.captionGap : metrics.rowHeight;
  const rowMetrics = { ...metrics, rowHeight };
  const l1 = railLength(rowMetrics, 1, attach);
  const ln = railLength(rowMetrics, p.rows.length, attach);
  const length = Math.round(l1 + (ln - l1) * p.progress);
  const anchor: Anchor = frame?.anchor ?? "start";
  const rect = frame?.rail ?? { x: 0, y: 0, w: thickness, h: l1 };
  const frameAlong = vertical ? rect.h : rect.w;
  const shiftAlong = anchor === "end" ? frameAlong - length : 0;
  const settleX = p.settle ? p.settle.dx * (1 - p.settleProgress) : 0;
  const settleY = p.settle ? p.settle.dy * (1 - p.settleProgress) : 0;
  const x = rect.x + (vertical ? 0 : shiftAlong) + settleX;
  const y = rect.y + (vertical ? shiftAlong : 0) + settleY;
  const width = vertical ? thickness : length;
  const height = vertical ? length : thickness;
  const docked = frame?.docked ?? false;
  // A docked rail hangs off its screen edge, so the window edge stays its reference.
  const position: CSSProperties =
    docked && edge === "right"
      ? { right: -settleX, top: y }
      : docked && edge === "bottom"
        ? { left: x, bottom: -settleY }
        : { left: x, top: y };
  const d = railPath(metrics, edge, thickness, length, attach);
  const tucked = p.present ? null : enterTransform(docked, frame?.edge ?? "right", thickness);
  const pad = railAlongPad(metrics, attach);
  const s = metrics.scale;
  const style: CSSProperties = {
    ...position,
    width,
    height,
    clipPath: `path("${d}")`,
    ...(tucked ?? {}),
  };
  const cross = `${metrics.railCrossPad}px`;
  const atEnd = anchor === "end";
  const listStyle: CSSProperties = {
    flexDirection: vertical ? "column" : "row",
    justifyContent: atEnd ? "flex-end" : "flex-start",
    gap: metrics.rowSpacing,
    padding: vertical
      ? `${atEnd ? 0 : pad}px ${cross} ${atEnd ? pad : 0}px`
      : `${cross} ${atEnd ? pad : 0}px ${cross} ${atEnd ? 0 : pad}px`,
  };
  // Already in rail order: the primary sits at the fixed end.
  const rows = p.rows;
  return (
    <div
      className={`dock-rail${p.present ? "" : " is-tucked"}${p.dragging ? " is-dragging" : ""}${vertical ? " is-vertical" : " is-horizontal"}`}
      data-edge={edge}
      style={style}
      onMouseEnter={() => p.onRailHover(true)}
      onMouseLeave={() => p.onRailHover(false)}
      onPointerDown={p.onPointerDown}
      onPointerMove={p.onPointerMove}
      onPointerUp={p.onPointerUp}
      onPointerCancel={p.onPointerUp}
    >
      <svg className="dock-rail-shape" width={width} height={height} aria-hidden="true">
        <RailGradients />
        <path d={d} fill={p.theme === "glass" ? "url(#dock-glass-fill)" : "url(#dock-rail-fill)"} />
        <path d={d} fill="url(#dock-rail-glow)" />
        <path
          d={d}
          fill="none"
          stroke={p.theme === "glass" ? "url(#dock-glass-edge)" : "url(#dock-rail-edge)"}
          strokeWidth={Math.max(0.6, 0.8 * s)}
        />
      </svg>
      <div className="dock-rows" style={listStyle}>
        {rows.map((row) => (
          <DockRow
            key={row.id}
            row={row}
            metrics={metrics}
            shape={p.shape}
            loading={p.loading}
            primary={row.id === p.primaryId}
            progress={p.progress}
            vertical={vertical}
            rowHeight={rowHeight}
            thickness={thickness}
            onClick={p.onRowClick}
            onHover={p.onRowHover}
          />
        ))}
      </div>
    </div>
  );
}
