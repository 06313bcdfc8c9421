// The popover's usage request, its key, and the per-window payload cache.

export interface UsageQuery {
  period: string;
  provider: string;
  days: readonly string[];
  scope: string;
  claudeConfigSourceId: string | null;
}

export function queryKey(q: UsageQuery): string {
  return [q.scope, q.period, q.provider, q.days.join(","), q.claudeConfigSourceId ?? ""].join("|");
}

export function sameQuery(a: UsageQuery, b: UsageQuery): boolean {
  return queryKey(a) === queryKey(b);
}

// A popover page lives for weeks and every picked day set is its own key: keep the most
// recently used payloads only.
export const payloadCacheLimit = 32;

export class PayloadCache<T = unknown> {
  private store = new Map<string, { data: T; ts: number }>();
  private flights = new Map<string, number>();

  constructor(
    private readonly now: () => number = () => Date.now(),
    private readonly limit: number = payloadCacheLimit,
  ) {}

  get size(): number {
    return this.store.size;
  }

  get(q: UsageQuery): T | null {
    const key = queryKey(q);
    const entry = this.store.get(key);
    if (!entry) return null;
    this.store.delete(key);
    this.store.set(key, entry);
    return entry.data;
  }

  /** What `get` answers, without making the entry the most recently used. */
  peek(q: UsageQuery): T | null {
    return this.store.get(queryKey(q))?.data ?? null;
  }

  age(q: UsageQuery): number {
    const entry = this.store.get(queryKey(q));
    return entry ? this.now() - entry.ts : Number.POSITIVE_INFINITY;
  }

  set(q: UsageQuery, data: T): void {
    const key = queryKey(q);
    this.store.delete(key);
    this.store.set(key, { data, ts: this.now() });
    while (this.store.size > this.limit) {
      const oldest = this.store.keys().next().value as string;
      this.store.delete(oldest);
    }
  }

  isInFlight(q: UsageQuery): boolean {
    return this.flights.has(queryKey(q));
  }

  flightAge(q: UsageQuery): number {
    const start = this.flights.get(queryKey(q));
    return start === undefined ? 0 : this.now() - start;
  }

  markInFlight(q: UsageQuery): void {
    this.flights.set(queryKey(q), this.now());
  }

  clearInFlight(q: UsageQuery): void {
    this.flights.delete(queryKey(q));
  }
}
