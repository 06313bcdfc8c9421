// Payloads for the popover's tests: one that fills every panel and block, one with nothing.
import { addDays, dateKey } from "../../foundation/dates";
import type { DailyEntry, UsagePayload } from "../logic/payload";

export function dailyHistory(now: Date, days = 70): DailyEntry[] {
  const list: DailyEntry[] = [];
  for (let i = days - 1; i >= 0; i--) {
    if (i % 6 === 3) continue; // a few idle days
    const cost = 0.5 + ((i * 37) % 11) / 2;
    list.push({
      date: dateKey(addDays(now, -i)),
      cost,
      calls: 10 + (i % 9),
      inputTokens: 20_000 + i * 300,
      outputTokens: 4_000 + i * 50,
      topModels: [
        { name: "claude-sonnet-4", inputTokens: 15_000, outputTokens: 3_000 },
        { name: "gpt-5-codex", inputTokens: 5_000, outputTokens: 1_000 },
      ],
    });
  }
  return list;
}

export function fullPayload(now: Date = new Date()): UsagePayload {
  return {
    current: {
      label: "",
      cost: 14.5,
      calls: 1234,
      sessions: 9,
      sessionCountBasis: "identity",
      inputTokens: 2_400_000,
      outputTokens: 310_000,
      cacheHitPercent: 86,
      oneShotRate: 0.42,
      providers: { claude: 11, codex: 3.5 },
      providerDetails: [
        { id: "claude", label: "Claude", cost: 11, calls: 900, hasUsage: true },
        { id: "codex", label: "Codex", cost: 3.5, calls: 334, hasUsage: true, estimatedCostUSD: 2 },
      ],
      topModels: [
        { name: "claude-sonnet-4", cost: 9, calls: 700, savingsUSD: 1.2 },
        { name: "gpt-5-codex", cost: 3.5, calls: 334, estimatedCostUSD: 2 },
        { name: "claude-haiku", cost: 2, calls: 200 },
      ],
      topProjects: [
        {
          name: "/home/dev/shop",
          cost: 8,
          sessions: 4,
          sessionCountBasis: "identity",
          sessionDetails: [{ date: dateKey(now), cost: 3, calls: 40, inputTokens: 90_000, outputTokens: 8_000, models: [{ name: "claude-sonnet-4" }] }],
        },
        { name: "/home/dev/blog", cost: 4, sessions: 3, sessionCountBasis: "files" },
      ],
      topSessions: [{ cost: 3, project: "/home/dev/shop" }],
      topActivities: [
        { name: "Coding", cost: 8, turns: 120, oneShotRate: 0.6 },
        { name: "Debugging", cost: 4, turns: 50, oneShotRate: null },
      ],
      modelEfficiency: [
        { name: "claude-sonnet-4", costPerEdit: 0.04 },
        { name: "gpt-5-codex", costPerEdit: 0.009 },
      ],
      retryTax: { totalUSD: 1.1, retries: 14, editTurns: 9, byModel: [{ name: "claude-sonnet-4", retriesPerEdit: 1.6, taxUSD: 1.1 }] },
      routingWaste: {
        totalSavingsUSD: 0.8,
        baselineModel: "claude-haiku",
        baselineCostPerEdit: 0.01,
        byModel: [{ name: "claude-sonnet-4", costPerEdit: 0.04, savingsUSD: 0.8 }],
      },
      unpricedModels: [{ model: "local-llama", calls: 5, tokens: 1_200 }, { model: "local-qwen", calls: 2, tokens: 800 }],
      pullRequests: { rows: [{ label: "#42 Fix checkout", cost: 2.5, url: "https://example.test/pr/42" }] },
      tools: [{ name: "Edit", calls: 300 }, { name: "Bash", calls: 120 }],
      mcpServers: [{ name: "github", calls: 12 }],
      skills: [{ name: "review", turns: 3, cost: 0.9 }],
      subagents: [{ name: "review", calls: 2, cost: 0.4 }, { name: "explore", calls: 5, cost: 0.6 }],
      localModelSavings: { totalUSD: 0.75 },
    },
    history: { daily: dailyHistory(now) },
    claudeConfigs: {
      options: [
        { id: "default", label: "Default", path: "~/.claude" },
        { id: "work", label: "Work", path: "~/.claude-work" },
      ],
    },
    optimize: { findingCount: 2, savingsUSD: 1.9, topFindings: [{ title: "Trim the giant CLAUDE.md", savingsUSD: 1.2 }, { title: "Cache the test fixtures", savingsUSD: 0.7 }] },
  };
}

export const emptyPayload: UsagePayload = {
  current: { label: "", cost: 0, calls: 0, sessions: 0, sessionCountBasis: "identity", providers: {}, providerDetails: [] },
  history: { daily: [] },
};
