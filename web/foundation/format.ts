// Currency, cost and token texts. Fixed English; never translated.

export interface CurrencyInfo {
  code: string;
  symbol: string;
  /** Units of this currency per US dollar. */
  rate: number;
}

export const defaultCurrency: CurrencyInfo = { code: "USD", symbol: "$", rate: 1 };

export const currencyCodes = [
  "USD", "GBP", "EUR", "AUD", "CAD", "NZD", "JPY", "CNY", "CHF", "INR",
  "BRL", "SEK", "SGD", "HKD", "KRW", "MXN", "ZAR", "DKK", "RON",
] as const;

export const currencyNames: Readonly<Record<string, string>> = {
  USD: "US Dollar", GBP: "British Pound", EUR: "Euro", AUD: "Australian Dollar",
  CAD: "Canadian Dollar", NZD: "New Zealand Dollar", JPY: "Japanese Yen", CNY: "Chinese Yuan",
  CHF: "Swiss Franc", INR: "Indian Rupee", BRL: "Brazilian Real", SEK: "Swedish Krona",
  SGD: "Singapore Dollar", HKD: "Hong Kong Dollar", KRW: "South Korean Won", MXN: "Mexican Peso",
  ZAR: "South African Rand", DKK: "Danish Krone", RON: "Romanian Leu",
};

export const estimatedCostNote = "~ estimated cost (priced from estimated tokens)";

// Tray figure steps: each bound is where the shorter form would round up into the next form.
const compactOneDecimalBelow = 9.95;
const compactWholeBelow = 99.5;
const compactNoPrefixBelow = 999.5;
const compactKiloDecimalBelow = 9_950;
const compactKiloBelow = 999_500;

/**
 * v with exactly k decimals, exact decimal halves rounded away from zero. Works on the decimal
 * text of v, so 1.005 reads 1.01 although its binary value lies just below the half.
 */
export function fixed(v: number, k: number): string {
  if (!Number.isFinite(v)) return String(v);
  const sign = v < 0 ? -1 : 1;
  const text = String(Math.abs(v));
  const shifted = text.includes("e") ? Math.abs(v) * 10 ** k : Number(`${text}e${k}`);
  const rounded = Math.round(shifted);
  const back = Number(`${rounded}e-${k}`);
  return (sign * back === 0 ? 0 : sign * back).toFixed(k);
}

function groupThousands(digits: string): string {
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

export function formatCostGrouped(usd: number, currency: CurrencyInfo): string {
  const text = fixed(usd * currency.rate, 2);
  const negative = text.startsWith("-");
  const [whole = "", cents = ""] = (negative ? text.slice(1) : text).split(".");
  return `${negative ? "-" : ""}${currency.symbol}${groupThousands(whole)}.${cents}`;
}

export function formatCost(usd: number, currency: CurrencyInfo): string {
  return currency.symbol + fixed(usd * currency.rate, 2);
}

export function formatCostTiny(usd: number, currency: CurrencyInfo): string {
  const v = usd * currency.rate;
  if (v > 0 && v < 0.005) return `<${currency.symbol}0.01`;
  return formatCost(usd, currency);
}

export function isEstimatedCost(totalUSD: number, estimatedUSD: number | null | undefined, shownText: string): boolean {
  const e = estimatedUSD ?? 0;
  return e > 0 && e >= totalUSD * 0.01 && /[1-9]/.test(shownText);
}

export function formatTokens(n: number): string {
  if (n >= 1_000_000) return `${fixed(n / 1_000_000, 1)}M`;
  if (n >= 1_000) return `${fixed(n / 1_000, 0)}K`;
  return fixed(n, 0);
}

export function formatCompactCost(usd: number, currency: CurrencyInfo): string {
  const v = Math.max(0, usd * currency.rate);
  const prefix = currency.code === "USD" ? "$" : "";
  if (v < compactOneDecimalBelow) return prefix + fixed(v, 1);
  if (v < compactWholeBelow) return prefix + fixed(v, 0);
  if (v < compactNoPrefixBelow) return fixed(v, 0);
  if (v < compactKiloDecimalBelow) return `${fixed(v / 1_000, 1)}K`;
  if (v < compactKiloBelow) return `${fixed(v / 1_000, 0)}K`;
  return `${fixed(v / 1_000_000, 1)}M`;
}

/** A count with comma thousands groups, whatever the system's locale: the page is English, and a
 * C or POSIX locale would leave some counts ungrouped beside grouped ones. */
export function formatCount(n: number): string {
  return Math.round(Number.isFinite(n) ? n : 0).toLocaleString("en-US");
}

export function pluralize(n: number, word: string, plural: string = `${word}s`): string {
  return `${n} ${n === 1 ? word : plural}`;
}
