// What the popover says after an export. The file is written before the file manager is asked to
// show it, so a file manager that cannot be opened never turns a written export into a failure.

export interface ExportReply {
  path: string;
  displayPath?: string | null;
  revealError?: string | null;
}

export const revealFailedText = "The file manager could not be opened to show it.";

export function exportNotice(reply: unknown): string {
  const r = (typeof reply === "string" ? { path: reply } : (reply ?? {})) as Partial<ExportReply>;
  const where = typeof r.displayPath === "string" && r.displayPath !== "" ? r.displayPath : typeof r.path === "string" ? r.path : "";
  const written = where ? `Exported to ${where}` : "Exported";
  return r.revealError ? `${written}. ${revealFailedText}` : written;
}
