import { pageNative, type Native } from "./bridge";

/** Opens an address with the desktop's handler; rejects with the opener's error text. */
export function openLink(url: string, withApp?: string, native: Native = pageNative): Promise<void> {
  return native.invoke<void>("plugin:opener|open_url", { url, with: withApp ?? null });
}

export function isHttpsUrl(value: unknown): value is string {
  if (typeof value !== "string") return false;
  try {
    return new URL(value).protocol === "https:";
  } catch {
    return false;
  }
}

// The project's own addresses, opened from the About pane.
export const githubUrl = "https://github.com/tallyfox/tallyfox-menubar";
export const websiteUrl = "https://tallyfox.dev";
export const issuesUrl = "https://github.com/tallyfox/tallyfox-menubar/issues";
