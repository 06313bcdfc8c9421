import { describe, expect, it } from "vitest";
import { defaultCurrency } from "../../foundation/format";
import { emptyQuotaState } from "../../foundation/quotaStore";
import { fillPlaceholders } from "../../foundation/testing/replies";
import { MockNative, settle } from "../../foundation/testing/mockNative";
import type { UsagePayload } from "./payload";
import { createTraySender, resolvePieces, trayOutputs, type TrayInputs } from "./traySync";

const settings = { metric: "cost", menubarPeriod: "today", menubarScope: "local", trayBadge: true };
const inputs = (over: Partial<TrayInputs> = {}, s: Partial<typeof settings> = {}): TrayInputs => ({
  menubarPayload: null, todayPayload: null, quota: emptyQuotaState, currency: defaultCurrency,
  settings: { ...settings, ...s }, badgeCapable: true, settingsLoaded: true, ...over,
});
const same = (s: string) => s;
const fill = async (key: string, args: Array<string | number>) => fillPlaceholders(key, args);
const texts = async (i: TrayInputs) => {
  const out = trayOutputs(i, same);
  return {
    tooltip: out.tooltip && (await resolvePieces(out.tooltip, fill)),
    usage: await resolvePieces(out.usage, fill),
    badge: out.badge,
    severity: out.severity,
  };
};

const local: UsagePayload = { current: { cost: 12.345, calls: 7, inputTokens: 1_500_000, outputTokens: 700_000 } };
const combined: UsagePayload = {
  current: { cost: 5, calls: 1, inputTokens: 10, outputTokens: 10, providerDetails: [{ id: "a", label: "A", estimatedCostUSD: 5 }] },
  combined: { combined: { cost: 0, inputTokens: 4_000, outputTokens: 1_000, reachableCount: 2, deviceCount: 3 } },
};

describe("tray outputs", () => {
  it.each([
    {
      name: "cost today", i: inputs({ menubarPayload: local }),
      tooltip: "TallyFox · $12.35", usage: "Today · $12.35 · 7 calls", badge: { text: "$12", muted: false },
    },
    {
      name: "tokens for the week", i: inputs({ menubarPayload: local }, { metric: "tokens", menubarPeriod: "week" }),
      tooltip: "TallyFox · 2.2M tok/wk", usage: "Week · 2.2M tok · 7 calls", badge: { text: "2.2M", muted: false },
    },
    {
      name: "combined, 2 of 3 devices (a combined 0 stays 0, no ~)", i: inputs({ menubarPayload: combined }, { menubarScope: "combined", menubarPeriod: "month" }),
      tooltip: "TallyFox $0.00/mo · 2 of 3 devices reporting", usage: "Month · $0.00 · 1 call · 2 of 3 devices", badge: { text: "$0.0", muted: true },
    },
    {
      name: "an estimated local cost", i: inputs({ menubarPayload: combined }),
      tooltip: "TallyFox · ~$5.00", usage: "Today · ~$5.00 · 1 call", badge: { text: "$5.0", muted: false },
    },
    {
      name: "no payload yet", i: inputs({}, { menubarPeriod: "all" }),
      tooltip: null, usage: "6 Months · no usage yet", badge: null,
    },
    {
      name: "no payload yet, today", i: inputs(),
      tooltip: null, usage: "Today · no usage yet", badge: null,
    },
    {
      name: "icon only", i: inputs({ menubarPayload: local }, { metric: "iconOnly" }),
      tooltip: "TallyFox · $12.35", usage: "Today · $12.35 · 7 calls", badge: { text: null, muted: false },
    },
    {
      name: "the badge setting off", i: inputs({}, { trayBadge: false }),
      tooltip: null, usage: "Today · no usage yet", badge: { text: null, muted: false },
    },
    {
      name: "settings not loaded yet", i: inputs({ menubarPayload: local, settingsLoaded: false }, { trayBadge: false }),
      tooltip: "TallyFox · $12.35", usage: "Today · $12.35 · 7 calls", badge: null,
    },
    {
      name: "a desktop without the badge", i: inputs({ menubarPayload: local, badgeCapable: false }),
      tooltip: "TallyFox · $12.35", usage: "Today · $12.35 · 7 calls", badge: null,
    },
  ])("$name", async ({ i, tooltip, usage, badge }) => {
    const t = await texts(i);
    expect(t.tooltip).toBe(tooltip);
    expect(t.usage).toBe(usage);
    expect(t.badge).toEqual(badge);
  });

  it("tints from the quota and reports today's figures, null before any payload", async () => {
    const quota = { ...emptyQuotaState, providers: [{ id: "claude", name: "Claude", available: true, windows: [{ label: "Weekly", usedPct: 91 }] }] };
    expect((await texts(inputs())).severity).toEqual({ severity: "normal", todayCost: null, todayTokens: null });
    expect((await texts(inputs({ quota, todayPayload: local }))).severity).toEqual({ severity: "danger", todayCost: 12.345, todayTokens: 2_200_000 });
  });
});

describe("tray sender", () => {
  it("a run superseded while its texts are formatted sends nothing", async () => {
    const mock = new MockNative();
    mock.hold("i18n_format");
    const native = mock.connect("popover").native;
    const format = (key: string, args: Array<string | number>) => native.invoke<string>("i18n_format", { key, args });
    const sender = createTraySender(native, format, () => {});
    const first = trayOutputs(inputs({ menubarPayload: local }, { menubarPeriod: "week" }), same);
    const second = trayOutputs(inputs({ menubarPayload: { current: { cost: 1, calls: 1 } } }), same);
    const a = sender.sendTexts(first);
    const b = sender.sendTexts(second);
    await settle();
    while (mock.pending("i18n_format") > 0) mock.release("i18n_format");
    await Promise.all([a, b]);
    await settle();
    expect(mock.callsOf("set_tray_tooltip").map((c) => c.args["text"])).toEqual(["TallyFox · $1.00"]);
    expect(mock.callsOf("set_tray_usage").map((c) => c.args["text"])).toEqual(["Today · $1.00 · 1 call"]);
  });

  it("reports a failed badge as the popover's error", async () => {
    const mock = new MockNative().fail("set_tray_badge", "no status notifier");
    const errors: string[] = [];
    const sender = createTraySender(mock.connect("popover").native, fill, (e) => errors.push(e));
    await sender.sendBadge({ text: "$1.0", muted: false });
    expect(errors).toEqual(["Tray badge: no status notifier"]);
  });
});
