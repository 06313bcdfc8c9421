// Calls and sessions are grouped by one rule, whatever the system's locale: under C or POSIX the
// engine's own default leaves numbers ungrouped, under a German one it groups with dots.
import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { defaultCurrency } from "../../foundation/format";
import { ModelsBlock } from "../breakdown/Breakdown";
import { StatsInsight } from "../insights/Insights";
import { fullPayload } from "../testing/fixtures";
import { Hero } from "./Hero";

const original = Number.prototype.toLocaleString;

/** Makes the engine's default locale `tag` ("C": no grouping at all). */
function defaultLocale(tag: string) {
  vi.spyOn(Number.prototype, "toLocaleString").mockImplementation(function (this: number, locales?: Intl.LocalesArgument, options?: Intl.NumberFormatOptions) {
    if (locales !== undefined) return original.call(this, locales, options);
    return tag === "C" ? String(this) : original.call(this, tag, options);
  });
}

afterEach(() => {
  vi.restoreAllMocks();
  cleanup();
});

function payload() {
  const p = fullPayload(new Date(2030, 2, 15, 12));
  p.current = { ...p.current!, calls: 15566, sessions: 3714, sessionCountBasis: "identity" };
  p.current.topModels = [{ name: "claude-opus-4", cost: 9, calls: 15566 }];
  return p;
}

describe.each(["C", "de-DE", "en-US"])("counts under the %s locale", (tag) => {
  it("group calls as sessions are grouped: comma thousands", () => {
    defaultLocale(tag);
    const p = payload();
    const now = new Date(2030, 2, 15, 12);
    render(
      <>
        <Hero payload={p} currency={defaultCurrency} periodLabel="Today" isToday dailyBudget={null} metric="cost" combinedScope={false} now={now} />
        <StatsInsight payload={p} currency={defaultCurrency} period="30days" now={now} />
        <ModelsBlock models={p.current!.topModels!} inputTokens={0} outputTokens={0} cacheHitPercent={0} currency={defaultCurrency} unpricedModels={[]} />
      </>,
    );
    // The hero's meta column, the Stats panel and the Models table.
    expect(screen.getByText("15,566 calls")).toBeTruthy();
    expect(screen.getAllByText("3,714 sessions")).toHaveLength(2);
    expect(screen.getAllByText("15,566")).toHaveLength(2);
    expect(document.body.textContent).not.toMatch(/15566|15\.566|3714|3\.714/);
  });
});
