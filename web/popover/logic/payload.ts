// The tool's usage payload as the popover reads it. Everything is optional: the tool's output
// grows over versions and a missing figure counts as 0 or an empty list.

export interface DailyModel {
  name?: string;
  inputTokens?: number;
  outputTokens?: number;
}

export interface DailyEntry {
  date: string;
  cost?: number;
  calls?: number;
  inputTokens?: number;
  outputTokens?: number;
  topModels?: DailyModel[];
}

export interface ProviderDetail {
  id: string;
  label: string;
  cost?: number;
  calls?: number;
  hasUsage?: boolean;
  estimatedCostUSD?: number;
}

export interface SessionDetail {
  date?: string;
  cost?: number;
  calls?: number;
  inputTokens?: number;
  outputTokens?: number;
  models?: Array<{ name?: string }>;
}

export interface TopProject {
  name: string;
  cost?: number;
  sessions?: number;
  sessionCountBasis?: string;
  sessionDetails?: SessionDetail[];
}

export interface CurrentUsage {
  label?: string;
  cost?: number;
  calls?: number;
  sessions?: number;
  sessionCountBasis?: string;
  inputTokens?: number;
  outputTokens?: number;
  cacheHitPercent?: number;
  oneShotRate?: number | null;
  providers?: Record<string, number>;
  providerDetails?: ProviderDetail[];
  topModels?: Array<{ name: string; cost?: number; estimatedCostUSD?: number; savingsUSD?: number; calls?: number }>;
  topProjects?: TopProject[];
  topSessions?: Array<{ cost?: number; project?: string }>;
  topActivities?: Array<{ name: string; cost?: number; turns?: number; oneShotRate?: number | null }>;
  modelEfficiency?: Array<{ name: string; costPerEdit?: number | null }>;
  retryTax?: {
    totalUSD?: number;
    retries?: number;
    editTurns?: number;
    byModel?: Array<{ name: string; retriesPerEdit?: number | null; taxUSD?: number }>;
  };
  routingWaste?: {
    totalSavingsUSD?: number;
    baselineModel?: string;
    baselineCostPerEdit?: number;
    byModel?: Array<{ name: string; costPerEdit?: number; savingsUSD?: number }>;
  };
  unpricedModels?: Array<{ model: string; calls?: number; tokens?: number }>;
  pullRequests?: { rows?: Array<{ label: string; cost?: number; url?: string }> };
  tools?: Array<{ name: string; calls?: number }>;
  mcpServers?: Array<{ name: string; calls?: number }>;
  skills?: Array<{ name: string; turns?: number; cost?: number }>;
  subagents?: Array<{ name: string; calls?: number; cost?: number }>;
  localModelSavings?: { totalUSD?: number };
}

export interface CombinedTotals {
  cost?: number;
  calls?: number;
  sessions?: number;
  inputTokens?: number;
  outputTokens?: number;
  reachableCount?: number;
  deviceCount?: number;
}

export interface DeviceUsage {
  id: string;
  name: string;
  local?: boolean;
  error?: string | null;
  cost?: number;
  totalTokens?: number;
}

export interface Optimize {
  findingCount?: number;
  savingsUSD?: number;
  topFindings?: Array<{ title: string; savingsUSD?: number }>;
}

export interface UsagePayload {
  current?: CurrentUsage;
  history?: { daily?: DailyEntry[] };
  combined?: { combined?: CombinedTotals; perDevice?: DeviceUsage[] };
  claudeConfigs?: { options?: Array<{ id: string; label: string; path?: string }> };
  cursorSync?: { state?: string; errorCode?: string | null; lastSuccessAt?: string | null };
  optimize?: Optimize;
  [key: string]: unknown;
}

/** A number from the payload, 0 when missing or not a finite number. */
export function num(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

export function dailyOf(payload: UsagePayload | null | undefined): DailyEntry[] {
  const daily = payload?.history?.daily;
  return Array.isArray(daily) ? daily : [];
}
