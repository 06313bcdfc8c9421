import { StrictMode, type ReactElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { DockApp } from "../dock/DockApp";
import { PopoverApp } from "../popover/PopoverApp";
import { SettingsApp } from "../settings/SettingsApp";
import { applyAccent, storedAccent } from "./accents";
import { applyTheme, storedTheme } from "./storage";

/** The view for a window label; any label we do not know gets the popover. */
export function AppRoot(label: string): ReactElement {
  switch (label) {
    case "dock":
      return <DockApp />;
    case "settings":
      return <SettingsApp />;
    default:
      return <PopoverApp />;
  }
}

// Nothing here talks to the native half: a view asks for its data from effects, after the first
// paint, so a window shows its ground at once even when the native side is slow to answer.
export function mountApp(container: Element, label: string): Root {
  const root = createRoot(container);
  root.render(<StrictMode>{AppRoot(label)}</StrictMode>);
  return root;
}

/**
 * Paints what the last window stored (accent, and theme when it is "dark" or "light"), then
 * mounts the window's view. Everything it needs comes from local storage.
 */
export function bootPage(container: Element, label: string): Root {
  applyAccent(storedAccent());
  const theme = storedTheme();
  if (theme) applyTheme(theme);
  return mountApp(container, label);
}
