import { describe, expect, it } from "vitest";
import {
  defaultCurrency, fixed, formatCompactCost, formatCost, formatCostGrouped, formatCostTiny, formatTokens,
  isEstimatedCost, pluralize, type CurrencyInfo,
} from "./format";

const eur: CurrencyInfo = { code: "EUR", symbol: "€", rate: 1 };
const chf: CurrencyInfo = { code: "CHF", symbol: "CHF", rate: 1 };
const usd = defaultCurrency;

describe("fixed decimals", () => {
  it.each([
    [1.005, 2, "1.01"],
    [0.005, 2, "0.01"],
    [0.0049, 2, "0.00"],
    [2.5, 0, "3"],
    [-2.5, 0, "-3"],
    [9.949, 1, "9.9"],
    [1e-7, 2, "0.00"],
    [-0.001, 2, "0.00"],
  ])("%d with %d decimals reads %s", (v, k, text) => {
    expect(fixed(v, k)).toBe(text);
  });
});

describe("cost formats", () => {
  it.each([
    [formatCostGrouped, 1234.5, usd, "$1,234.50"],
    [formatCostGrouped, 1234567.891, usd, "$1,234,567.89"],
    [formatCostGrouped, 0.004, usd, "$0.00"],
    [formatCostGrouped, 123, usd, "$123.00"],
    [formatCost, 1234.5, usd, "$1234.50"],
    [formatCost, 12.34, chf, "CHF12.34"],
    [formatCost, 10, { code: "JPY", symbol: "¥", rate: 150 }, "¥1500.00"],
    [formatCostTiny, 0.004, usd, "<$0.01"],
    [formatCostTiny, 0.005, usd, "$0.01"],
    [formatCostTiny, 0, usd, "$0.00"],
  ])("%o(%d) reads %s", (format, amount, currency, text) => {
    expect(format(amount, currency as CurrencyInfo)).toBe(text);
  });

  it("reads NaN for a currency without a rate", () => {
    expect(formatCost(1, { code: "X", symbol: "X" } as CurrencyInfo)).toBe("XNaN");
  });
});

describe("compact tray figure", () => {
  it.each([
    [9.949, usd, "$9.9"],
    [9.95, usd, "$10"],
    [99.49, usd, "$99"],
    [99.5, usd, "100"],
    [999.49, usd, "999"],
    [999.5, usd, "1.0K"],
    [9_949, usd, "9.9K"],
    [9_950, usd, "10K"],
    [999_499, usd, "999K"],
    [999_500, usd, "1.0M"],
    [-3, usd, "$0.0"],
    [0, usd, "$0.0"],
    [10, eur, "10"],
    [5, eur, "5.0"],
  ])("%d reads %s", (amount, currency, text) => {
    expect(formatCompactCost(amount, currency)).toBe(text);
  });
});

describe("tokens", () => {
  it.each([
    [999, "999"],
    [999.5, "1000"],
    [1_000, "1K"],
    [1_499, "1K"],
    [1_500, "2K"],
    [999_999, "1000K"],
    [1_000_000, "1.0M"],
    [2_345_678, "2.3M"],
  ])("%d reads %s", (n, text) => {
    expect(formatTokens(n)).toBe(text);
  });
});

describe("estimated cost mark", () => {
  it.each([
    [10, 0.05, "$10.00", false],
    [10, 0.2, "$10.00", true],
    [10, 0.1, "$10.00", true],
    [0, 5, "$0.00", false],
    [10, null, "$10.00", false],
    [10, 0, "$10.00", false],
  ])("total %d, estimated %s, shown %s: %s", (total, estimated, shown, mark) => {
    expect(isEstimatedCost(total, estimated, shown)).toBe(mark);
  });
});

describe("pluralize", () => {
  it.each([
    [1, "call", undefined, "1 call"],
    [0, "call", undefined, "0 calls"],
    [2, "day", undefined, "2 days"],
    [3, "entry", "entries", "3 entries"],
  ])("%d %s", (n, word, plural, text) => {
    expect(pluralize(n, word, plural)).toBe(text);
  });
});
