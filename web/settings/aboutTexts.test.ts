import { describe, expect, it } from "vitest";
import { fallbackUpdateStatus, initialUpdateState, type UpdateState, type UpdateStatus } from "../foundation/updateStore";
import { aboutStatusText, checkedAtText } from "./aboutTexts";

const base: UpdateStatus = { ...fallbackUpdateStatus(), currentVersion: "0.9.28", latestVersion: "0.9.28", installRoute: "oneClick" };
const state = (status: Partial<UpdateStatus> | null, extra: Partial<UpdateState> = {}): UpdateState => ({
  ...initialUpdateState,
  status: status && { ...base, ...status },
  ...extra,
});
const unsigned =
  "These builds are unsigned and do not update themselves, so TallyFox will not install one for you. Download it from GitHub.";
const store = "This copy came from your distribution's package manager, which keeps it up to date.";

describe("aboutStatusText", () => {
  it.each<[string, UpdateState, string]>([
    ["no status yet", state(null), ""],
    ["no status, checking", state(null, { checking: true }), "Checking GitHub for a newer release..."],
    ["store-managed, nothing new", state({ storeManaged: true, updateAvailable: true, latestVersion: "1.0.0" }), `${store} There is nothing to check here.`],
    [
      "store-managed with a CLI update",
      state({ storeManaged: true, cliUpdateAvailable: true, latestCliVersion: "1.5.0", installedCliVersion: null }),
      `${store} CLI 1.5.0 is available (you have none).`,
    ],
    ["check failed", state({ error: "timed out", failureStage: "check" }), "Check failed. timed out"],
    ["install failed", state({ error: "bad signature", failureStage: "install" }), "Update failed. bad signature"],
    [
      "manual route",
      state({ updateAvailable: true, latestVersion: "1.0.0", installRoute: "manual" }),
      `Version 1.0.0 is available. ${unsigned}`,
    ],
    [
      "manual route, CLI too old, CLI update too",
      state({
        updateAvailable: true, latestVersion: "1.0.0", installRoute: "manual", cliTooOld: true,
        cliUpdateAvailable: true, latestCliVersion: "1.5.0", installedCliVersion: "1.1.0",
      }),
      `Version 1.0.0 is available. CLI 1.5.0 is available (you have 1.1.0). ${unsigned} Update the CLI first: the installed one is too old to install this app.`,
    ],
    ["one-click route", state({ updateAvailable: true, latestVersion: "1.0.0" }), "Version 1.0.0 is available."],
    [
      "CLI only",
      state({ cliUpdateAvailable: true, latestCliVersion: "1.5.0", installedCliVersion: "1.4.0" }),
      "CLI 1.5.0 is available (you have 1.4.0).",
    ],
    ["latest", state({}), "You are on the latest version (0.9.28)."],
    ["CLI update without a version counts as latest", state({ cliUpdateAvailable: true }), "You are on the latest version (0.9.28)."],
  ])("%s", (_name, s, text) => {
    expect(aboutStatusText(s)).toBe(text);
  });
});

describe("checkedAtText", () => {
  const now = new Date(1_700_000_000_000);
  it.each([
    [null, ""],
    [1_700_000_000 - 120, "Checked 2 min ago"],
    [1_700_000_000 - 10, "Checked just now"],
  ])("checkedAt %j -> %j", (at, text) => {
    expect(checkedAtText(state({ checkedAt: at }), now)).toBe(text);
  });
});
