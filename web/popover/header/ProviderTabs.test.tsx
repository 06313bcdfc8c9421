import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultCurrency } from "../../foundation/format";
import { emptyQuotaState, providerQuotaView, providersFrom, type QuotaState } from "../../foundation/quotaStore";
import { sampleQuotaProviders } from "../../foundation/testing/replies";
import { fullPayload } from "../testing/fixtures";
import { ProviderTabs, QuotaCard } from "./ProviderTabs";

// Claude has a quota card (connected); All has none, so it shows its own preview.
const quota: QuotaState = { ...emptyQuotaState, providers: providersFrom(sampleQuotaProviders), fetchedAt: Date.now() };

function renderTabs() {
  return render(<ProviderTabs selected="all" onSelect={() => {}} payload={fullPayload()} currency={defaultCurrency} quota={quota} />);
}

const tab = (name: RegExp) => screen.getByRole("button", { name });
const preview = () => document.querySelector(".tab-preview")?.textContent ?? null;
const card = () => document.querySelector(".quota-card")?.textContent ?? null;

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("provider tab previews", () => {
  it("follow keyboard focus and leave with it", () => {
    renderTabs();
    act(() => tab(/^All/).focus());
    expect(preview()).toMatch(/today across 2 tools/);
    act(() => tab(/^Claude/).focus());
    expect(preview()).toMatch(/^Claude · \$11\.00 today/);
    // Tabbing on out of the strip leaves nothing over the hero.
    act(() => tab(/^Claude/).blur());
    expect(preview()).toBeNull();
  });

  it("hovering All after Claude's card opened shows All's own preview, not Claude's card", () => {
    renderTabs();
    fireEvent.mouseEnter(tab(/^Claude/));
    act(() => vi.advanceTimersByTime(300));
    expect(card()).toMatch(/Claude usage/);
    fireEvent.mouseEnter(tab(/^All/));
    expect(card()).toBeNull();
    expect(preview()).toMatch(/today across 2 tools/);
    // Back on Claude, its card comes again after the usual delay.
    fireEvent.mouseEnter(tab(/^Claude/));
    act(() => vi.advanceTimersByTime(300));
    expect(card()).toMatch(/Claude usage/);
  });
});

describe("a key provider's quota card", () => {
  it("tells of a keyring that stayed locked and where to unlock it, not of a sign-in", () => {
    const locked = "The keyring stayed locked, so the API key kept in it could not be read.";
    const q: QuotaState = {
      ...emptyQuotaState,
      providers: providersFrom([{ id: "zai", name: "Z.ai", available: false, error: "No API key configured", windows: [] }], locked),
      fetchedAt: Date.now(),
    };
    render(<QuotaCard view={providerQuotaView(q, "zai")!} />);
    expect(card()).toBe(`Z.ai key locked${locked}Open its API key settings to unlock the keyring.`);
  });
});
