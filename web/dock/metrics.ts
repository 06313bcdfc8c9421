// Every size of the rail and the glance card, derived from the dock scale. The rail numbers are
// the same the native layout uses to size the window, so both halves agree on where rows sit.
import type { CSSProperties } from "react";
import type { Severity } from "../foundation/quotaStore";

export interface RailMetrics {
  scale: number;
  detailScale: number;
  railWidth: number;
  horizontalRailWidth: number;
  rowHeight: number;
  rowSpacing: number;
  captionLine: number;
  captionGap: number;
  railAlongPad: number;
  flareCompensation: number;
  railCrossPad: number;
  shoulderDepth: number;
  ringSize: number;
  ringStroke: number;
  ringMargin: number;
  ringLabelSpacing: number;
  providerIconSize: number;
  percentTextSize: number;
  captionTextSize: number;
  alertSize: number;
  alertOffset: number;
  detailWidth: number;
  detailGap: number;
  detailGlyphSize: number;
  rowReveal: number;
}

export interface GlanceMetrics {
  inset: number;
  tail: number;
  headerTitle: number;
  headerPadBottom: number;
  sectionPadTop: number;
  sectionPadBottom: number;
  captionLine: number;
  headGap: number;
  lineGap: number;
  blockGap: number;
  pillHeight: number;
  pillGap: number;
  pillRadius: number;
  pillPadX: number;
  pillTitleLine: number;
  pillSubLine: number;
  pillFade: number;
  todayContent: number;
  todayLine: number;
  todayCallsLine: number;
  todayLineGap: number;
  todayCostGap: number;
  windowPercent: number;
  windowReset: number;
  windowGap: number;
  connectHeight: number;
  connLoading: number;
  connTitle: number;
  connLine: number;
  connTerminal: number;
}

const minScale = 0.6;
const maxScale = 1.2;
// The card never shrinks below its size at this scale; the rail does.
const minDetailScale = 0.9;

export const scaled = (value: number, scale: number): number => Math.max(1, Math.round(value * scale));

const hundredths = (v: number) => Math.round(v * 100) / 100;

export function railMetrics(s: number): RailMetrics {
  const d = Math.max(s, minDetailScale);
  return {
    scale: s,
    detailScale: d,
    railWidth: scaled(88, s),
    horizontalRailWidth: scaled(106, s),
    rowHeight: scaled(84, s),
    rowSpacing: scaled(12, s),
    captionLine: scaled(13, s),
    captionGap: scaled(4, s),
    railAlongPad: scaled(20, s),
    flareCompensation: Math.round(scaled(52, s) * 0.6),
    railCrossPad: scaled(12, s),
    shoulderDepth: scaled(52, s),
    ringSize: scaled(52, s),
    ringStroke: scaled(4, s),
    ringMargin: scaled(5, s),
    ringLabelSpacing: scaled(6, s),
    providerIconSize: scaled(26, s),
    percentTextSize: scaled(17, s),
    captionTextSize: scaled(11, s),
    alertSize: scaled(12, s),
    alertOffset: scaled(19, s),
    detailWidth: scaled(350, d),
    detailGap: 10,
    detailGlyphSize: scaled(18, d),
    rowReveal: -8 * s,
  };
}

const railCache = new Map<number, RailMetrics>();

/** One metrics object per rounded scale, so equal scales give the same object. */
export function railMetricsFor(scale: number): RailMetrics {
  const finite = Number.isFinite(scale) ? scale : minScale;
  const s = hundredths(Math.min(maxScale, Math.max(minScale, finite)));
  let metrics = railCache.get(s);
  if (!metrics) railCache.set(s, (metrics = railMetrics(s)));
  return metrics;
}

const glanceBase: GlanceMetrics = {
  inset: 16, tail: 18, headerTitle: 20, headerPadBottom: 8, sectionPadTop: 8, sectionPadBottom: 10,
  captionLine: 13, headGap: 8, lineGap: 2, blockGap: 3, pillHeight: 46, pillGap: 6, pillRadius: 8,
  pillPadX: 12, pillTitleLine: 15, pillSubLine: 13, pillFade: 12, todayContent: 44, todayLine: 13,
  todayCallsLine: 12, todayLineGap: 3, todayCostGap: 5, windowPercent: 24, windowReset: 12, windowGap: 2,
  connectHeight: 22, connLoading: 16, connTitle: 18, connLine: 13, connTerminal: 90,
};

export function glanceMetrics(c: number): GlanceMetrics {
  const out = {} as GlanceMetrics;
  for (const key of Object.keys(glanceBase) as Array<keyof GlanceMetrics>) out[key] = scaled(glanceBase[key], c);
  return out;
}

const glanceCache = new Map<number, GlanceMetrics>();

export function glanceMetricsFor(scale: number): GlanceMetrics {
  const c = hundredths(Number.isFinite(scale) ? scale : minDetailScale);
  let metrics = glanceCache.get(c);
  if (!metrics) glanceCache.set(c, (metrics = glanceMetrics(c)));
  return metrics;
}

export const ringColors: Readonly<Record<Severity, string>> = {
  normal: "#30D158",
  warning: "#FFD60A",
  critical: "#FF9F0A",
  danger: "#FF453A",
};

/** Severity of a filled fraction (context use, window gauges); stricter than the quota percent. */
export function fractionSeverity(fraction: number): Severity {
  if (fraction >= 0.9) return "danger";
  if (fraction >= 0.8) return "critical";
  if (fraction >= 0.7) return "warning";
  return "normal";
}

export const dockProviderNames: Readonly<Record<string, string>> = {
  claude: "Claude",
  codex: "Codex",
  gemini: "Gemini",
  copilot: "GitHub Copilot",
  antigravity: "Antigravity",
  kimi: "Kimi",
};

export function providerDisplayName(id: string): string {
  return Object.hasOwn(dockProviderNames, id) ? (dockProviderNames[id] as string) : id;
}

/** The metrics as inline custom properties for dock.css. */
export function dockCssVars(rail: RailMetrics, card: GlanceMetrics): CSSProperties {
  const px = (n: number) => `${n}px`;
  const vars: Record<string, string> = {
    "--dock-row-gap": px(rail.rowSpacing),
    "--dock-ring-gap": px(rail.ringLabelSpacing),
    "--dock-gauge-size": px(rail.ringSize),
    "--dock-ring-margin": px(rail.ringMargin),
    "--dock-pct-size": px(rail.percentTextSize),
    "--dock-caption-size": px(rail.captionTextSize),
    "--dock-caption-line": px(rail.captionLine),
    "--dock-caption-gap": px(rail.captionGap),
    "--dock-alert-size": px(rail.alertSize),
    "--dock-alert-inset": px(Math.round(rail.ringSize / 2 - rail.alertOffset - rail.alertSize / 2)),
    "--glance-inset": px(card.inset),
    "--glance-head-title": px(card.headerTitle),
    "--glance-head-pad-bottom": px(card.headerPadBottom),
    "--glance-head-gap": px(card.headGap),
    "--glance-pad-top": px(card.sectionPadTop),
    "--glance-pad-bottom": px(card.sectionPadBottom),
    "--glance-caption": px(card.captionLine),
    "--glance-line-gap": px(card.lineGap),
    "--glance-block-gap": px(card.blockGap),
    "--glance-pill-h": px(card.pillHeight),
    "--glance-pill-gap": px(card.pillGap),
    "--glance-pill-radius": px(card.pillRadius),
    "--glance-pill-pad-x": px(card.pillPadX),
    "--glance-pill-title": px(card.pillTitleLine),
    "--glance-pill-sub": px(card.pillSubLine),
    "--glance-pill-fade": px(card.pillFade),
    "--glance-today-content": px(card.todayContent),
    "--glance-today-line": px(card.todayLine),
    "--glance-today-calls": px(card.todayCallsLine),
    "--glance-today-line-gap": px(card.todayLineGap),
    "--glance-today-cost-gap": px(card.todayCostGap),
    "--glance-window-pct": px(card.windowPercent),
    "--glance-window-reset": px(card.windowReset),
    "--glance-window-gap": px(card.windowGap),
    "--glance-connect-h": px(card.connectHeight),
    "--glance-conn-loading": px(card.connLoading),
    "--glance-conn-title": px(card.connTitle),
    "--glance-conn-line": px(card.connLine),
    "--glance-conn-terminal": px(card.connTerminal),
  };
  return vars as CSSProperties;
}
