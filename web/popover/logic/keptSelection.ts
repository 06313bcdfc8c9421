// The popover's tabs and query, kept for a page loaded again after its web process died.
import { readKept, writeKept } from "../../foundation/keptView";
import { initialSelection, type Selection } from "./queries";

const name = "popoverSelection";

/** The kept selection when it is well formed; otherwise the first one. */
export function keptSelection(): Selection {
  const raw = readKept(name);
  if (typeof raw !== "object" || raw === null) return initialSelection;
  const r = raw as Record<string, unknown>;
  const text = (v: unknown) => typeof v === "string" && v !== "";
  if (!text(r.period) || !text(r.scope) || !text(r.provider)) return initialSelection;
  if (!Array.isArray(r.pickedDays) || !r.pickedDays.every((d) => typeof d === "string")) return initialSelection;
  if (r.claudeConfigSourceId !== null && typeof r.claudeConfigSourceId !== "string") return initialSelection;
  return {
    period: r.period as string,
    pickedDays: [...(r.pickedDays as string[])],
    scope: r.scope as string,
    claudeConfigSourceId: r.claudeConfigSourceId as string | null,
    provider: r.provider as string,
  };
}

export function keepSelection(sel: Selection): void {
  writeKept(name, sel);
}
