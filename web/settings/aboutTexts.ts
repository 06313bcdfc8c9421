// The About pane's status line and check time, from the update store's state.
import { formatAgo } from "../foundation/dates";
import type { UpdateState, UpdateStatus } from "../foundation/updateStore";

const storeSentence = "This copy came from your distribution's package manager, which keeps it up to date.";
const unsignedSentence =
  "These builds are unsigned and do not update themselves, so TallyFox will not install one for you. Download it from GitHub.";
const cliFirstSentence = "Update the CLI first: the installed one is too old to install this app.";

function cliSentence(s: UpdateStatus): string | null {
  if (!s.cliUpdateAvailable || !s.latestCliVersion) return null;
  return `CLI ${s.latestCliVersion} is available (you have ${s.installedCliVersion ?? "none"}).`;
}

export function aboutStatusText(state: UpdateState): string {
  const s = state.status;
  if (!s) return state.checking ? "Checking GitHub for a newer release..." : "";
  if (s.storeManaged) return `${storeSentence} ${cliSentence(s) ?? "There is nothing to check here."}`;
  if (s.error) return `${s.failureStage === "install" ? "Update failed." : "Check failed."} ${s.error}`;
  const sentences: string[] = [];
  if (s.updateAvailable && s.latestVersion) sentences.push(`Version ${s.latestVersion} is available.`);
  const cli = cliSentence(s);
  if (cli) sentences.push(cli);
  if (sentences.length === 0) return `You are on the latest version (${s.currentVersion}).`;
  if (s.updateAvailable && s.installRoute !== "oneClick") {
    sentences.push(unsignedSentence);
    if (s.cliTooOld) sentences.push(cliFirstSentence);
  }
  return sentences.join(" ");
}

export function checkedAtText(state: UpdateState, now: Date = new Date()): string {
  const at = state.status?.checkedAt;
  return typeof at === "number" && Number.isFinite(at) ? `Checked ${formatAgo(new Date(at * 1000), now)}` : "";
}
