import { describe, expect, it, vi } from "vitest";
import { MockNative, settle } from "../../foundation/testing/mockNative";
import { PayloadCache, queryKey, type UsageQuery } from "../../foundation/usageCache";
import { FakeScheduler } from "../testing/fakeScheduler";
import type { UsagePayload } from "./payload";
import {
  cliSetupState, createQueryRunner, currentQueryOf, initialSelection, isStale, menubarQueryOf, selectConfig, selectDays, selectPeriod,
  selectProvider, selectScope, todayQuery, type QueryPatch, type Selection,
} from "./queries";

describe("selection", () => {
  const base: Selection = { ...initialSelection, scope: "combined", claudeConfigSourceId: "work", provider: "claude" };
  it.each([
    { step: "two picked days force local", run: (s: Selection) => selectDays(s, ["2030-01-01", "2030-01-02"]), scope: "local", provider: "claude", config: "work" },
    { step: "one picked day keeps the scope", run: (s: Selection) => selectDays(s, ["2030-01-01"]), scope: "combined", provider: "claude", config: "work" },
    { step: "Combined resets provider and config", run: (s: Selection) => selectScope({ ...s, scope: "local" }, "combined"), scope: "combined", provider: "all", config: null },
    { step: "a config resets provider and scope", run: (s: Selection) => selectConfig(s, "home"), scope: "local", provider: "all", config: "home" },
    { step: "All keeps the config", run: (s: Selection) => selectProvider(s, "all"), scope: "combined", provider: "all", config: "work" },
    { step: "Claude keeps the config", run: (s: Selection) => selectProvider({ ...s, provider: "all" }, "claude"), scope: "combined", provider: "claude", config: "work" },
    { step: "another provider clears the config", run: (s: Selection) => selectProvider(s, "codex"), scope: "combined", provider: "codex", config: null },
  ])("$step", ({ run, scope, provider, config }) => {
    const q = currentQueryOf(run(base));
    expect([q.scope, q.provider, q.claudeConfigSourceId]).toEqual([scope, provider, config]);
  });

  it("a period clears the picked days", () => {
    expect(selectPeriod(selectDays(base, ["2030-01-01"]), "week")).toMatchObject({ period: "week", pickedDays: [] });
  });
});

function harness(opts: { current?: UsageQuery; menubar?: UsageQuery } = {}) {
  const mock = new MockNative();
  const native = mock.connect("popover").native;
  const clock = new FakeScheduler(1_000_000);
  const cache = new PayloadCache<UsagePayload>(clock.now);
  const patches: QueryPatch[] = [];
  const refs = { current: opts.current ?? todayQuery, menubar: opts.menubar ?? todayQuery };
  const quota = { refreshQuota: vi.fn(async () => {}), refreshQuotaIfDue: vi.fn(async () => {}) };
  const runner = createQueryRunner({
    native, cache, now: clock.now, current: () => refs.current, menubar: () => refs.menubar,
    update: (p) => patches.push(p), quota,
  });
  const merged = () => Object.assign({}, ...patches) as QueryPatch;
  return { mock, cache, clock, patches, refs, runner, quota, merged };
}

const week: UsageQuery = { ...todayQuery, period: "week" };
const reply = (cost: number, extra: object = {}) => ({ current: { cost }, ...extra });

describe("routing replies by key", () => {
  it("one reply fills current, today and tray", async () => {
    const h = harness();
    h.mock.handle("fetch_payload", () => reply(3));
    await h.runner.fetchQuery(todayQuery, { includeOptimize: true, showOverlay: true });
    expect(h.merged()).toMatchObject({ payload: reply(3), todayPayload: reply(3), menubarPayload: reply(3), loadingKeys: [], error: null });
    expect(h.patches[0]).toEqual({ loadingKeys: [queryKey(todayQuery)] });
  });

  it("a background reply never touches the visible payload or the overlay", async () => {
    const h = harness({ current: week, menubar: menubarQueryOf({ menubarPeriod: "month", menubarScope: "local" }) });
    h.mock.handle("fetch_payload", () => reply(5));
    await h.runner.fetchQuery(todayQuery, { includeOptimize: false, showOverlay: true });
    expect(h.patches).toEqual([{ todayPayload: reply(5) }]);
    h.mock.fail("fetch_payload", "boom");
    await h.runner.fetchQuery(todayQuery, { includeOptimize: false, showOverlay: true });
    expect(h.patches).toHaveLength(1);
  });

  it("a late reply of a query that is no longer current is only cached", async () => {
    const h = harness({ current: week });
    h.mock.hold("fetch_payload");
    const done = h.runner.fetchQuery(week, { includeOptimize: true, showOverlay: true });
    await settle();
    h.refs.current = { ...week, provider: "codex" };
    h.mock.release("fetch_payload", { value: reply(7) });
    await done;
    expect(h.patches).toEqual([{ loadingKeys: [queryKey(week)] }, {}, { loadingKeys: [] }]);
    expect(h.cache.get(week)).toEqual(reply(7));
  });

  it("keeps one flight per key", async () => {
    const h = harness();
    h.mock.hold("fetch_payload");
    void h.runner.fetchQuery(todayQuery, { includeOptimize: true, showOverlay: false });
    void h.runner.fetchQuery(todayQuery, { includeOptimize: true, showOverlay: false });
    await settle();
    expect(h.mock.pending("fetch_payload")).toBe(1);
  });

  it("carries the analysis of an earlier full fetch over a fetch without it", async () => {
    const h = harness();
    h.mock.handle("fetch_payload", (args) => reply(1, args["includeOptimize"] ? { optimize: { findingCount: 2 } } : {}));
    await h.runner.fetchQuery(todayQuery, { includeOptimize: true, showOverlay: false });
    await h.runner.fetchQuery(todayQuery, { includeOptimize: false, showOverlay: false });
    expect(h.cache.get(todayQuery)?.optimize).toEqual({ findingCount: 2 });
    expect(h.mock.callsOf("fetch_payload").map((c) => c.args["includeOptimize"])).toEqual([true, false]);
  });

  it("sends the query's fields with the config as claudeConfigSource", async () => {
    const h = harness();
    const q = { period: "week", provider: "all", days: ["2030-01-01"], scope: "local", claudeConfigSourceId: "work" };
    await h.runner.fetchQuery(q, { includeOptimize: false, showOverlay: false });
    expect(h.mock.callsOf("fetch_payload")[0]!.args).toEqual({
      period: "week", provider: "all", days: ["2030-01-01"], scope: "local", claudeConfigSource: "work", includeOptimize: false,
    });
  });

  it.each([
    [59_999, false],
    [60_000, true],
  ])("a payload %i ms old is stale: %s", (age, stale) => {
    const h = harness();
    h.cache.set(todayQuery, reply(1));
    h.clock.advance(age);
    expect(isStale(h.cache, todayQuery)).toBe(stale);
  });

  it.each([
    "tallyfox CLI not found on PATH",
    "No TallyFox CLI found. Install it with npm install -g tallyfox",
  ])("a missing tool (%s) asks cli_status and shows no error", async (text) => {
    const h = harness();
    h.mock.fail("fetch_payload", text);
    h.mock.handle("cli_status", () => ({ found: false, compatible: false, program: "tallyfox" }));
    await h.runner.fetchQuery(todayQuery, { includeOptimize: true, showOverlay: true });
    await settle();
    expect(h.mock.callsOf("cli_status")).toHaveLength(1);
    expect(h.merged()).toMatchObject({ cliStatus: { found: false }, loadingKeys: [] });
    expect(h.patches.some((p) => "error" in p)).toBe(false);
  });

  it("shows another failure of the current query as its error", async () => {
    const h = harness();
    h.mock.fail("fetch_payload", "tallyfox CLI exited 2: bad flag");
    await h.runner.fetchQuery(todayQuery, { includeOptimize: true, showOverlay: true });
    expect(h.merged()).toMatchObject({ error: "tallyfox CLI exited 2: bad flag", loadingKeys: [] });
    expect(h.mock.callsOf("cli_status")).toHaveLength(0);
  });
});

describe("refreshAll", () => {
  it("merges today and tray with the current query and asks the quota store", async () => {
    const h = harness({ current: week, menubar: week });
    await h.runner.refreshAll({ includeOptimize: true, showOverlay: false });
    await settle();
    expect(h.mock.callsOf("fetch_payload").map((c) => [c.args["period"], c.args["includeOptimize"]])).toEqual([
      ["today", false], ["week", true],
    ]);
    expect(h.quota.refreshQuotaIfDue).toHaveBeenCalledWith(false);
  });

  it("a manual refresh fetches quota at once and shows the overlay", async () => {
    const h = harness();
    await h.runner.manualRefresh();
    expect(h.quota.refreshQuota).toHaveBeenCalled();
    expect(h.patches[0]).toEqual({ loadingKeys: [queryKey(todayQuery)] });
    expect(queryKey(h.refs.current)).toBe(queryKey(todayQuery));
  });
});

describe("loading by query", () => {
  const loadingOf = (h: ReturnType<typeof harness>) => h.merged().loadingKeys ?? [];

  it("a fetch in the background that the current query then waits for owes it the overlay", async () => {
    const h = harness({ current: week });
    h.mock.hold("fetch_payload");
    void h.runner.fetchQuery(week, { includeOptimize: false, showOverlay: false });
    await settle();
    expect(loadingOf(h)).toEqual([]);
    void h.runner.fetchQuery(week, { includeOptimize: true, showOverlay: true });
    await settle();
    expect(h.mock.pending("fetch_payload")).toBe(1);
    expect(loadingOf(h)).toEqual([queryKey(week)]);
    h.mock.release("fetch_payload", { value: reply(2) });
    await settle();
    expect(loadingOf(h)).toEqual([]);
  });

  it("a flight given up on ends without ending the fetch that replaced it", async () => {
    const h = harness({ current: week });
    h.mock.hold("fetch_payload");
    void h.runner.fetchQuery(week, { includeOptimize: false, showOverlay: true });
    await settle();
    h.cache.clearInFlight(week); // as the watchdog does with a stuck flight
    void h.runner.fetchQuery(week, { includeOptimize: false, showOverlay: true });
    await settle();
    h.mock.release("fetch_payload", { error: "tallyfox CLI produced no output for 45s and was stopped" });
    await settle();
    expect(h.cache.isInFlight(week)).toBe(true);
    expect(loadingOf(h)).toEqual([queryKey(week)]);
    void h.runner.fetchQuery(week, { includeOptimize: false, showOverlay: true });
    await settle();
    expect(h.mock.pending("fetch_payload")).toBe(1);
    h.mock.release("fetch_payload", { value: reply(4) });
    await settle();
    expect(h.cache.isInFlight(week)).toBe(false);
    expect(loadingOf(h)).toEqual([]);
    expect(h.merged().payload).toEqual(reply(4));
  });
});

describe("setup screen state", () => {
  it.each([
    [{ found: true, compatible: false, version: "tallyfox 0.9.8" }, "outdated"],
    [{ found: false, compatible: false, error: null }, "missing"],
    [{ found: false, compatible: false, error: "No TallyFox CLI found: nothing on PATH, and no TallyFox desktop app to borrow one from." }, "missing"],
    [{ found: false, compatible: false, error: "/a/tallyfox: TallyFox CLI not found (/a/tallyfox is not on PATH).\ntallyfox: No TallyFox CLI found: nothing on PATH" }, "missing"],
    [{ found: false, compatible: false, error: "tallyfox CLI exited exit code: 1: error: could not read session store" }, "failing"],
    [{ found: false, compatible: false, error: "tallyfox CLI produced no output for 20s and was stopped" }, "failing"],
    // One candidate missing, another there but broken: the broken one is the user's tool.
    [{ found: false, compatible: false, error: "/a/tallyfox: TallyFox CLI not found (/a/tallyfox is not on PATH).\n/b/tallyfox: tallyfox CLI exited signal: 6 (SIGABRT): " }, "failing"],
  ])("%j is %s", (status, state) => {
    expect(cliSetupState(status)).toBe(state);
  });
});
