// Per-provider texts of the provider pane. Provider ids come from the tool's output, so every
// lookup checks the table's own keys: an id like "__proto__" or "constructor" gets the default.
import { appDataPath, homePath } from "../foundation/settingsStore";
import type { Connection, ProviderQuotaView, QuotaState } from "../foundation/quotaStore";

export const cursorHost = "cursor.com";

export function ownText(table: Readonly<Record<string, string>>, id: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(table, id) ? table[id] : undefined;
}

export const providerSignInHints: Readonly<Record<string, string>> = {
  claude: "Sign in to Claude Code (run `claude` and type /login), then click Retry.",
  codex: "Run `codex login` and choose a ChatGPT plan, then click Retry.",
  gemini: "Run the Gemini CLI once to sign in, then click Retry.",
  copilot: "Sign in with the Copilot CLI or an editor Copilot plugin, then click Retry.",
  antigravity: "Start the Antigravity app, then click Retry.",
  kimi: "Sign in with the Kimi CLI, then click Retry.",
  cursor: "Sign in to the Cursor app, then click Retry.",
  zai: "Sign in with the Pi CLI, or set ZAI_API_KEY, then click Retry.",
  grok: "Sign in with the Grok CLI, then click Retry.",
  clinepass: "Sign in with Cline (run `cline auth`), or set CLINEPASS_API_KEY, then click Retry.",
  devin: "Run the Devin CLI once to sign in, then click Retry.",
  commandcode: "Sign in with the Command Code CLI, then click Retry.",
};

export const defaultSignInHint = "Sign in with the provider app or CLI, then click Retry.";

export function signInHint(id: string): string {
  return ownText(providerSignInHints, id) ?? defaultSignInHint;
}

export const providerHowItWorks: Readonly<Record<string, string>> = {
  claude:
    "Claude quota is read from the Claude Code credentials already on this machine, then checked against Anthropic. Only the plan and the rate-limit windows come back; no conversation content is read.",
  codex: `Codex quota follows the authoritative ${homePath(".codex", "auth.json")} session directly. Only ChatGPT-mode auth (Plus, Pro, Team, Business, Edu, Enterprise) reports rate-limit windows; API-key users are billed per request and have a different reporting surface. Credit-metered workspaces report their monthly credit allowance instead.`,
  gemini: `Gemini quota reads ${homePath(".gemini", "oauth_creds.json")} read-only and asks Google Code Assist. Tokens stay in memory. If it shows as expired, run the Gemini CLI once to refresh your login, then click Retry.`,
  copilot: `Copilot quota reads a GitHub token that is already on this machine, read-only: the editor plugin files under ${appDataPath("github-copilot")} first, then the Copilot CLI files. Usage tracking works without any of this; only the live quota bars need a token.`,
  antigravity:
    "Antigravity quota asks the Antigravity language server running on this machine, over the loopback address only. Nothing leaves the machine and no credential files are read. If it shows as disconnected, start the Antigravity app, then click Retry.",
  kimi: `Kimi Code quota reads ${homePath(".kimi-code", "credentials", "kimi-code.json")} directly. Access tokens are short-lived and only the Kimi CLI refreshes them, so if the connection shows as expired, run the Kimi CLI once and click Retry.`,
  cursor: `Cursor quota opens the Cursor editor's state database read-only for its access token, then asks ${cursorHost}. Nothing is written back, so an expired token can only be refreshed by signing in to Cursor again.`,
  zai: `Z.ai quota uses a supplied API key if there is one, and otherwise the Z.ai login the Pi CLI keeps in ${homePath(".pi", "agent", "auth.json")}.`,
  grok: `Grok Build quota reads ${homePath(".grok", "auth.json")}, preferring the current OIDC scope over an older sign-in entry.`,
  clinepass: `ClinePass quota uses CLINEPASS_API_KEY or CLINE_API_KEY if set, and otherwise the Cline sign-in in ${homePath(".cline", "data", "settings", "providers.json")}, read-only. Only Cline refreshes that sign-in, so if it shows as expired, run cline once and click Retry.`,
  devin: `Devin quota reads the plan status the Devin CLI caches in ${homePath(".cache", "devin", "cli")}, read-only. Nothing is sent anywhere and no API key is used, so the numbers are as fresh as the CLI's last run.`,
  commandcode: `Command Code quota reads the API key the Command Code CLI keeps in ${homePath(".commandcode", "auth.json")}, read-only, and asks Command Code for the 5-hour and weekly windows and the credits left.`,
};

export function howItWorks(id: string, name: string): string {
  return (
    ownText(providerHowItWorks, id) ??
    `${name} quota comes from the tallyfox CLI, which reads the credential the provider's own tools left on this machine.`
  );
}

export const connectionLabels: Readonly<Record<Connection, string>> = {
  connected: "Connected",
  stale: "Refreshing...",
  transientFailure: "Retrying",
  terminalFailure: "Reconnect required",
  disconnected: "Not connected",
};

// Said instead of the sign-in hint while the API key group could not read the stored keys: the
// key the tool needs may be stored, and what keeps it from the tool is said there.
export const keysUnreadHint = "The stored API keys could not be read, so any saved here did not reach the tallyfox CLI. See API key below, then click Retry.";

// Said instead of both while the keyring stayed locked: a run (Retry) never asks for its unlock once
// the user dismissed one, the key group's unlock does, and the views read again once it is open.
export const keyringLockedText = "The keyring stayed locked, so the API key kept in it could not be read.";
export const unlockKeyringLabel = "Unlock Keyring";
export const keyringLockedHint = `${keyringLockedText} Click ${unlockKeyringLabel} under API key below.`;

/** What the API key group could not read: nothing, the stored keys, or the keyring that stayed locked. */
export type KeysUnread = "none" | "unread" | "locked";

// The tool's reason as a sentence of its own, before the hint that follows it.
function asSentence(text: string): string {
  const t = text.trim();
  return t === "" || /[.!?…]$/.test(t) ? t : `${t}.`;
}

/** The Connection row's hint; `keys`, what the API key group could not read of the stored keys. */
export function connectionHint(id: string, view: ProviderQuotaView | null, quota: QuotaState, keys: KeysUnread = "none"): string {
  const locked = keys === "locked" || view?.keyringLocked === true;
  const remedy = keys === "unread" ? keysUnreadHint : signInHint(id);
  switch (view?.connection) {
    case "connected":
    case "stale":
      return view.planLabel ? `Plan: ${view.planLabel}` : "Live quota is available to the popover and the Capacity Dock.";
    case "transientFailure":
      return quota.error || "The last refresh failed; the next one is already scheduled.";
    case "terminalFailure":
      // The tool's "no key" is the keyring's lock, said once, with its unlock.
      if (locked) return keyringLockedHint;
      return [asSentence(view.reason ?? ""), remedy].filter((t) => t !== "").join(" ");
    default:
      if (quota.providers.length === 0) return "Waiting for the first quota reading.";
      return locked ? keyringLockedHint : remedy;
  }
}

export const windowsSeparator = "  \u00b7  ";

/** Each window's label and percentage. A label may hold " · " itself ("Weekly · Opus"). */
export function windowsNoteParts(view: ProviderQuotaView | null): string[] {
  return view ? view.windows.map((w) => `${w.label} ${Math.round(w.usedPct)}%`) : [];
}

export function windowsNote(view: ProviderQuotaView | null): string {
  return windowsNoteParts(view).join(windowsSeparator);
}

export const apiKeyFooter =
  "The key is kept in the desktop keyring (Secret Service) when one answers and has a keyring to store it in, else in a file only your user can read (0600). It is passed to the tallyfox CLI as an environment variable and is never written to a command line or a log.";
