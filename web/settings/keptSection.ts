// The settings section shown, kept for a page loaded again after its web process died.
import { readKept, writeKept } from "../foundation/keptView";
import { initialRoute, type Route } from "./sections";

const name = "settingsSection";

export function keptRoute(): Route {
  const section = readKept(name);
  return typeof section === "string" && section !== "" ? { ...initialRoute, section } : initialRoute;
}

export function keepSection(section: string): void {
  writeKept(name, section);
}
