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
