// What a window is showing, kept in the view's session storage: when the window's web process
// dies the app loads the page again in the same view, whose session storage survives, and the
// page comes back to what it showed. A new window or a new start of the app has a new session,
// so it opens on its defaults. Storage that is missing or throws behaves as empty.

const prefix = "tallyfox.kept.";

export function readKept(name: string): unknown {
  try {
    const text = window.sessionStorage.getItem(prefix + name);
    return text === null ? null : (JSON.parse(text) as unknown);
  } catch {
    return null;
  }
}

export function writeKept(name: string, value: unknown): void {
  try {
    window.sessionStorage.setItem(prefix + name, JSON.stringify(value));
  } catch {
    // denied or full: a page loaded again only opens on its defaults
  }
}
