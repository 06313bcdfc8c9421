// Local calendar days and relative-time texts. Fixed English; never translated.

export const dayAbbrevs = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"] as const;
export const monthAbbrevs = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"] as const;
export const dayMs = 86_400_000;

const secondsPerHour = 3_600;
const secondsPerDay = 86_400;
const justNowBelowSeconds = 45;

export function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

export function dateKey(date: Date): string {
  return `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}

export function todayKey(now: Date = new Date()): string {
  return dateKey(now);
}

export function parseDateKey(key: string): Date {
  const [y, m, d] = key.split("-").map(Number);
  return new Date(y ?? NaN, (m ?? NaN) - 1, d ?? NaN);
}

/** n calendar days later at the same local time of day; a day across a DST change is 23 or 25 h. */
export function addDays(date: Date, n: number): Date {
  const next = new Date(date.getTime());
  next.setDate(next.getDate() + n);
  return next;
}

export function startOfDay(date: Date): Date {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate());
}

export function startOfMonth(date: Date): Date {
  return new Date(date.getFullYear(), date.getMonth(), 1);
}

export function daysInMonth(date: Date): number {
  return new Date(date.getFullYear(), date.getMonth() + 1, 0).getDate();
}

export function dayOfMonth(date: Date): number {
  return date.getDate();
}

export function previousMonthRange(date: Date): { first: string; last: string } {
  const first = new Date(date.getFullYear(), date.getMonth() - 1, 1);
  const last = new Date(date.getFullYear(), date.getMonth(), 0);
  return { first: dateKey(first), last: dateKey(last) };
}

export function formatDayLong(key: string): string {
  const d = parseDateKey(key);
  return `${dayAbbrevs[d.getDay()]} ${monthAbbrevs[d.getMonth()]} ${d.getDate()}`;
}

export function formatDayShort(key: string): string {
  const d = parseDateKey(key);
  return `${monthAbbrevs[d.getMonth()]} ${d.getDate()}`;
}

export function formatMonthDay(key: string): string {
  const [, month, day] = key.split("-");
  return `${month}/${day}`;
}

export function formatCountdown(date: Date, now: Date = new Date()): string {
  const s = (date.getTime() - now.getTime()) / 1000;
  if (s <= 0) return "now";
  if (s < secondsPerHour) return `in ${Math.ceil(s / 60)}m`;
  if (s < secondsPerDay) return `in ${Math.ceil(s / secondsPerHour)}h`;
  return `in ${Math.ceil(s / secondsPerDay)}d`;
}

export function formatClock(date: Date, now: Date = new Date()): string {
  const clock = `${pad2(date.getHours())}:${pad2(date.getMinutes())}`;
  return dateKey(date) === dateKey(now) ? clock : `${dayAbbrevs[date.getDay()]} ${clock}`;
}

export function formatAgo(date: Date, now: Date = new Date()): string {
  const s = Math.max(0, (now.getTime() - date.getTime()) / 1000);
  if (s < justNowBelowSeconds) return "just now";
  if (s < secondsPerHour) return `${Math.round(s / 60)} min ago`;
  if (s < secondsPerDay) return `${Math.round(s / secondsPerHour)} h ago`;
  return `${Math.round(s / secondsPerDay)} d ago`;
}
