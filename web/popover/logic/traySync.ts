// What the tray shows, computed from the page's payloads: tooltip, usage item, badge and tint.
// The native side draws them and never computes these texts itself.
import type { Native } from "../../foundation/bridge";
import { formatCompactCost, formatCostGrouped, formatTokens, isEstimatedCost, type CurrencyInfo } from "../../foundation/format";
import { overallSeverity, type QuotaState, type Severity } from "../../foundation/quotaStore";
import { menubarPeriodOptions, periodSuffixes } from "../../foundation/settingsStore";
import { errorText } from "../../foundation/storeKit";
import { num, type UsagePayload } from "./payload";

/** A literal (already translated) or a catalog text the native side fills in; args may nest. */
export type Piece = string | { key: string; args: Array<number | Piece> };

export interface TrayInputs {
  menubarPayload: UsagePayload | null;
  todayPayload: UsagePayload | null;
  quota: QuotaState;
  currency: CurrencyInfo;
  settings: { metric: string; menubarPeriod: string; menubarScope: string; trayBadge: boolean };
  /** The desktop can draw the badge icon. */
  badgeCapable: boolean;
  /** The settings came from the native side; until then the badge choice is unknown. */
  settingsLoaded: boolean;
}

export interface TrayOutputs {
  /** null: not sent. */
  tooltip: Piece[] | null;
  usage: Piece[];
  /** null: not sent. */
  badge: { text: string | null; muted: boolean } | null;
  severity: { severity: Severity; todayCost: number | null; todayTokens: number | null };
}

export const isTokenMetric = (metric: string) => metric === "tokens" || metric === "totalTokens";

export function trayOutputs(i: TrayInputs, translate: (english: string) => string): TrayOutputs {
  const { menubarPayload: p, currency, settings } = i;
  const combined = settings.menubarScope === "combined" ? (p?.combined?.combined ?? null) : null;
  const current = p?.current ?? null;
  const trayCost = combined?.cost ?? current?.cost ?? null;
  const trayTokens = current
    ? num(combined?.inputTokens ?? current.inputTokens) + num(combined?.outputTokens ?? current.outputTokens)
    : null;
  const estimatedUSD = (current?.providerDetails ?? []).reduce((s, d) => s + num(d.estimatedCostUSD), 0);
  const estimated =
    combined === null && trayCost !== null && isEstimatedCost(trayCost, estimatedUSD, formatCostGrouped(trayCost, currency));
  const tokenMetric = isTokenMetric(settings.metric);
  const figure = tokenMetric
    ? trayTokens === null ? null : `${formatTokens(trayTokens)} tok`
    : trayCost === null ? null : `${estimated ? "~" : ""}${formatCostGrouped(trayCost, currency)}`;
  const reachable = num(combined?.reachableCount);
  const total = num(combined?.deviceCount);
  const partial = combined !== null && reachable < total ? { reachable, total } : null;
  const suffix = periodSuffixes[settings.menubarPeriod] ?? "";

  let tooltip: Piece[] | null = null;
  if (figure !== null) {
    tooltip = partial
      ? [{ key: "TallyFox %1$@ · %2$lld of %3$lld devices reporting", args: [figure + suffix, partial.reachable, partial.total] }]
      : [`TallyFox · ${figure}${suffix}`];
  }

  const label = menubarPeriodOptions.find((o) => o.id === settings.menubarPeriod)?.label ?? "Today";
  const isToday = settings.menubarPeriod === "today";
  let usage: Piece[];
  if (!current) {
    usage = isToday ? [translate("Today · no usage yet")] : [{ key: "%@ · no usage yet", args: [translate(label)] }];
  } else {
    const calls = num(current.calls);
    const callsText: Piece = calls === 1 ? translate("1 call") : { key: "%lld calls", args: [calls] };
    const shown = figure ?? "";
    usage = isToday
      ? [{ key: "Today · %1$@ · %2$@", args: [shown, callsText] }]
      : [`${translate(label)} · ${shown} · `, callsText];
    if (partial) usage.push(" · ", { key: "%1$lld of %2$lld devices", args: [partial.reachable, partial.total] });
  }

  const showBadge = settings.trayBadge && settings.metric !== "iconOnly";
  let badge: TrayOutputs["badge"] = null;
  if (i.badgeCapable && i.settingsLoaded && !(showBadge && trayCost === null && trayTokens === null)) {
    let text: string | null = null;
    if (showBadge) {
      if (tokenMetric) text = trayTokens === null ? null : formatTokens(trayTokens);
      else text = trayCost === null ? null : formatCompactCost(trayCost, currency);
    }
    badge = { text, muted: partial !== null };
  }

  const today = i.todayPayload?.current ?? null;
  return {
    tooltip,
    usage,
    badge,
    severity: {
      severity: overallSeverity(i.quota),
      todayCost: typeof today?.cost === "number" ? today.cost : null,
      todayTokens: today ? num(today.inputTokens) + num(today.outputTokens) : null,
    },
  };
}

type Format = (key: string, args: Array<string | number>) => Promise<string>;

async function resolvePiece(piece: Piece, format: Format): Promise<string> {
  if (typeof piece === "string") return piece;
  const args = await Promise.all(piece.args.map((a) => (typeof a === "number" ? a : resolvePiece(a, format))));
  return format(piece.key, args);
}

/** Turns pieces into the final text, asking the native formatter for the catalog texts. */
export async function resolvePieces(pieces: readonly Piece[], format: Format): Promise<string> {
  return (await Promise.all(pieces.map((p) => resolvePiece(p, format)))).join("");
}

export interface TraySender {
  /** Sends the texts of a new run; an earlier run still waiting for its texts sends nothing. */
  sendTexts(out: Pick<TrayOutputs, "tooltip" | "usage">): Promise<void>;
  sendBadge(badge: NonNullable<TrayOutputs["badge"]>): Promise<void>;
  sendSeverity(severity: TrayOutputs["severity"]): Promise<void>;
}

export function createTraySender(
  native: Native,
  format: Format,
  onBadgeError: (text: string) => void,
): TraySender {
  let run = 0;
  return {
    async sendTexts(out) {
      const mine = ++run;
      const [tooltip, usage] = await Promise.all([
        out.tooltip ? resolvePieces(out.tooltip, format).catch(() => null) : Promise.resolve(null),
        resolvePieces(out.usage, format).catch(() => null),
      ]);
      if (mine !== run) return;
      if (tooltip !== null) void native.invoke("set_tray_tooltip", { text: tooltip }).catch(() => {});
      if (usage !== null) void native.invoke("set_tray_usage", { text: usage }).catch(() => {});
    },
    async sendBadge(badge) {
      try {
        await native.invoke("set_tray_badge", { text: badge.text, muted: badge.muted });
      } catch (error) {
        onBadgeError(`Tray badge: ${errorText(error)}`);
      }
    },
    async sendSeverity(severity) {
      await native.invoke("set_tray_severity", severity).catch(() => {});
    },
  };
}
