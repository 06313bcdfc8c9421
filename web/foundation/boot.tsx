import { StrictMode, type ComponentType, type ReactElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { applyAccent, storedAccent } from "./accents";
import { applyTheme, storedTheme } from "./storage";

/** The root view of each window, handed in by the page's entry so the foundation imports none. */
export interface AppViews {
  popover: ComponentType;
  settings: ComponentType;
  dock: ComponentType;
}

/** The view for a window label; any label we do not know gets the popover. */
export function AppRoot(label: string, views: AppViews): ReactElement {
  const View = label === "dock" ? views.dock : label === "settings" ? views.settings : views.popover;
  return <View />;
}

// Nothing here talks to the native half: a view asks for its data from effects, after the first
// paint, so a window shows its ground at once even when the native side is slow to answer.
export function mountApp(container: Element, label: string, views: AppViews): Root {
  const root = createRoot(container);
  root.render(<StrictMode>{AppRoot(label, views)}</StrictMode>);
  return root;
}

/**
 * Paints what the last window stored (accent, and theme when it is "dark" or "light"), then
 * mounts the window's view. Everything it needs comes from local storage.
 */
export function bootPage(container: Element, label: string, views: AppViews): Root {
  applyAccent(storedAccent());
  const theme = storedTheme();
  if (theme) applyTheme(theme);
  return mountApp(container, label, views);
}
