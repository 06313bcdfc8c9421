// Local storage under fixed keys, shared by the three windows (same origin) and kept across
// restarts. Storage that is missing or throws behaves as empty and ignores writes.

export const storageKeys = {
  theme: "tallyfox.theme",
  accent: "tallyfox.accent",
  insight: "tallyfox.insight",
  starNudgeOpens: "tallyfox.starNudgeOpens",
  starNudgeDone: "tallyfox.starNudgeDone",
  trayBadge: "tallyfox.trayBadge",
  starBannerDismissed: "tallyfox.starBannerDismissed",
} as const;

export type StorageName = keyof typeof storageKeys;

export type Theme = "light" | "dark";

export function readStored(name: StorageName): string | null {
  try {
    return window.localStorage.getItem(storageKeys[name]);
  } catch {
    return null;
  }
}

export function writeStored(name: StorageName, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(storageKeys[name]);
    else window.localStorage.setItem(storageKeys[name], value);
  } catch {
    // denied or full: the page still works, only the next window boots with older values
  }
}

/** null follows the system's colour scheme. */
export function applyTheme(theme: Theme | null): void {
  const root = document.documentElement;
  if (theme) root.setAttribute("data-theme", theme);
  else root.removeAttribute("data-theme");
  writeStored("theme", theme);
}

/** The stored theme when it is one the boot paints; anything else means follow the system. */
export function storedTheme(): Theme | null {
  const t = readStored("theme");
  return t === "dark" || t === "light" ? t : null;
}
