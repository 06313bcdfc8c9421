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

export const websiteUrl = "https://tallyfox.dev";

export interface ProjectLinks {
  repository: string;
  issues: string;
}

/** The project's code repository and issue tracker, both under the one home the build configured
 *  (the native side reports it; the releases page is under it as well). Null until it is known. */
export function projectLinks(homeUrl: string | undefined): ProjectLinks | null {
  if (!homeUrl || !isHttpsUrl(homeUrl)) return null;
  const home = homeUrl.replace(/\/+$/, "");
  return { repository: home, issues: `${home}/issues` };
}
