// Which pane the settings window shows, from a section text "section#anchor".
import { providerQuotaView, type QuotaState } from "../foundation/quotaStore";

export interface ProviderEntry {
  id: string;
  name: string;
}

export const fallbackProviders: readonly ProviderEntry[] = [
  { id: "claude", name: "Claude" },
  { id: "codex", name: "Codex" },
  { id: "gemini", name: "Gemini" },
  { id: "copilot", name: "GitHub Copilot" },
  { id: "antigravity", name: "Antigravity" },
  { id: "kimi", name: "Kimi" },
  { id: "cursor", name: "Cursor" },
  { id: "zai", name: "Z.ai" },
  { id: "grok", name: "Grok" },
  { id: "clinepass", name: "ClinePass" },
  { id: "devin", name: "Devin" },
  { id: "commandcode", name: "Command Code" },
];

export interface Route {
  section: string;
  anchor: string | null;
  /** Counts arrivals, so a pane acts on each one, even when the text repeats, and never on a re-render. */
  arrival: number;
}

export const initialRoute: Route = { section: "general", anchor: null, arrival: 0 };

/** Null when the text changes nothing (not text, or empty). Pieces after the second "#" are ignored. */
export function parseSectionText(text: unknown): { section: string; anchor: string | null } | null {
  if (typeof text !== "string" || text === "") return null;
  const [section = "", anchor] = text.split("#");
  return { section: section || "general", anchor: anchor ? anchor : null };
}

export const fixedSections: readonly string[] = ["general", "about"];

/** The providers the sidebar offers: one whose id is a fixed section's could never be told apart
 *  from it (one section text, one title, one selected row), so the section wins and it is left out. */
export function listedProviders(providers: readonly ProviderEntry[]): readonly ProviderEntry[] {
  return providers.filter((p) => !fixedSections.includes(p.id));
}

export function effectiveSection(section: string, providers: readonly ProviderEntry[]): string {
  if (fixedSections.includes(section)) return section;
  return providers.some((p) => p.id === section) ? section : "general";
}

/** From the section as asked, so a section that names nothing shows General under "Settings". */
export function titleWord(section: string, providers: readonly ProviderEntry[]): string {
  if (section === "general") return "General";
  if (section === "about") return "About";
  return providers.find((p) => p.id === section)?.name ?? "Settings";
}

export const windowTitle = (word: string) => `${word} - TallyFox`;

export function matchesSearch(name: string, search: string): boolean {
  const needle = search.trim().toLowerCase();
  return needle === "" || name.toLowerCase().includes(needle);
}

/** Connected or merely stale: the provider answers quota. */
export function isConnectedLike(quota: QuotaState, id: string): boolean {
  const connection = providerQuotaView(quota, id)?.connection;
  return connection === "connected" || connection === "stale";
}
