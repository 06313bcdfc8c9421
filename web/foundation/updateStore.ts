// Updates of this app and of the command-line tool: the check with its cache-friendly cadence,
// the one-click download and install, the tool's self-update with its progress lines, and the
// texts and single action of the update badge. Operations never reject towards the views, except
// installUpdate, whose failure is the caller's to show.
import { pageNative, type Native } from "./bridge";
import { catalogClient } from "./i18n";
import { isHttpsUrl, openLink } from "./links";
import {
  errorText, Listeners, realScheduler, subscribeEvent, useStore, type Readable, type Scheduler,
} from "./storeKit";

export interface UpdateStatus {
  currentVersion: string;
  latestVersion: string | null;
  latestCliVersion: string | null;
  installedCliVersion: string | null;
  updateAvailable: boolean;
  cliUpdateAvailable: boolean;
  cliTooOld: boolean;
  cliUpdateCommand: string;
  appUpdateCommand: string;
  installRoute: "store" | "manual" | "oneClick";
  releaseUrl: string;
  /** Seconds since the epoch. */
  checkedAt: number | null;
  failureStage: "check" | "install" | null;
  error: string | null;
  storeManaged: boolean;
  readyToInstall: boolean;
}

export interface CliStep {
  type: "step";
  component: string;
  state: string;
  from?: string;
  to?: string;
  code?: string;
  message?: string;
  command?: string;
}

export interface CliResult {
  type: "result";
  ok: boolean;
}

export interface CliUpdateProgress {
  running: boolean;
  finished: boolean;
  cli: CliStep | null;
  desktop: CliStep | null;
  didNotRun: boolean;
}

export interface UpdateState {
  status: UpdateStatus | null;
  checking: boolean;
  downloading: boolean;
  cliUpdate: CliUpdateProgress;
  /** Text of the last action that failed outside the status (opening the release page). */
  actionError: string | null;
}

export interface CliStepMessage {
  text: string;
  command: string | null;
  failed: boolean;
}

export type UpdateAction = "update" | "restart" | "download" | "cli" | "check";
export type Translate = (english: string) => string;

export const releasesPage = "https://code.dunmarrow.dev/ravelinworks/tallyfox/releases";
export const recheckIntervalMs = 43_200_000;

export const idleCliUpdate: CliUpdateProgress = Object.freeze({
  running: false,
  finished: false,
  cli: null,
  desktop: null,
  didNotRun: false,
});

export const initialUpdateState: UpdateState = Object.freeze({
  status: null,
  checking: false,
  downloading: false,
  cliUpdate: idleCliUpdate,
  actionError: null,
});

export function fallbackUpdateStatus(): UpdateStatus {
  return {
    currentVersion: "",
    latestVersion: null,
    latestCliVersion: null,
    installedCliVersion: null,
    updateAvailable: false,
    cliUpdateAvailable: false,
    cliTooOld: false,
    cliUpdateCommand: "npm update -g tallyfox",
    appUpdateCommand: "tallyfox menubar --force",
    installRoute: "manual",
    releaseUrl: releasesPage,
    checkedAt: null,
    failureStage: null,
    error: null,
    storeManaged: false,
    readyToInstall: false,
  };
}

export function parseCliUpdateEvent(payload: unknown): CliStep | CliResult | null {
  if (!payload || typeof payload !== "object" || Array.isArray(payload)) return null;
  const p = payload as Record<string, unknown>;
  if (p["type"] === "result") return { type: "result", ok: p["ok"] === true };
  if (p["type"] !== "step" || typeof p["component"] !== "string" || typeof p["state"] !== "string") return null;
  const step: CliStep = { type: "step", component: p["component"], state: p["state"] };
  for (const key of ["from", "to", "code", "message", "command"] as const) {
    const value = p[key];
    if (typeof value === "string") step[key] = value;
  }
  return step;
}

export function foldCliUpdateEvent(progress: CliUpdateProgress, payload: unknown): CliUpdateProgress {
  const line = parseCliUpdateEvent(payload);
  if (!line || line.type === "result") return progress;
  if (line.component === "cli") return { ...progress, cli: line };
  if (line.component === "desktop") return { ...progress, desktop: line };
  return progress;
}

export function desktopStepSucceeded(progress: CliUpdateProgress): boolean {
  return progress.desktop?.state === "done" && progress.desktop.code === "ok";
}

const failedRunThis = "The CLI update failed. Run this in a terminal:";
const updatingCli = "Updating the CLI...";

export function cliStepMessage(progress: CliUpdateProgress, t: Translate, fallbackCommand: string): CliStepMessage | null {
  if (progress.didNotRun) {
    return { text: t("The CLI update did not run. Run this in a terminal:"), command: fallbackCommand, failed: true };
  }
  const step = progress.cli;
  if (!step) return progress.running ? { text: t(updatingCli), command: null, failed: false } : null;
  if (step.state === "start" || step.state === "progress") return { text: t(updatingCli), command: null, failed: false };
  const fill = (text: string) => text.replace("%@", step.to ?? "");
  const stepCommand = step.command || fallbackCommand;
  const plain = (text: string): CliStepMessage => ({ text, command: null, failed: false });
  const failing = (text: string, command: string | null): CliStepMessage => ({ text, command, failed: true });
  switch (step.code) {
    case "up_to_date":
      return plain(t("The CLI is up to date."));
    case "not_installed":
      return plain(t("No global CLI found."));
    case "busy":
      return plain(t("Another TallyFox update is already running."));
    case "not_propagated":
      return failing(fill(t("CLI %@ is not on npm yet. Try again in a few minutes.")), null);
    case "permission":
      return failing(t("TallyFox is not allowed to change the CLI folder. Run this in a terminal:"), stepCommand);
    case "no_manager":
      return failing(t("TallyFox could not tell how the CLI was installed. Run this in a terminal:"), stepCommand);
    case "download_fail":
    case "verify_fail":
    case "install_fail":
    case "timeout":
      return failing(t(failedRunThis), stepCommand);
    case "managed":
      return plain(step.message ? step.message : t("Your package manager updates this CLI."));
  }
  if (step.state === "error") return failing(step.message ?? t(failedRunThis), stepCommand);
  let text = fill(t("CLI updated to %@."));
  if (desktopStepSucceeded(progress)) text += ` ${t("Opening TallyFox to update the desktop app.")}`;
  return plain(text);
}

export function needsUpdateBadge(status: UpdateStatus | null | undefined): boolean {
  if (!status) return false;
  if (status.storeManaged) return status.cliUpdateAvailable === true;
  return status.updateAvailable === true || status.cliUpdateAvailable === true || status.error != null;
}

export function showsUpdateBadge(state: UpdateState): boolean {
  return needsUpdateBadge(state.status);
}

export function updateBadgeLabel(state: UpdateState, t: Translate = catalogClient.translateText): string {
  const s = state.status;
  if (state.cliUpdate.running) return t(updatingCli);
  if (s?.failureStage === "check") return "Update Check Failed";
  if (s?.updateAvailable && s.installRoute === "oneClick") {
    if (s.readyToInstall) return "Restart to Update";
    if (state.downloading) return "Downloading...";
    return "Update Available";
  }
  if (s?.updateAvailable) return "Download from GitHub";
  if (s?.cliUpdateAvailable) return "CLI Update Available";
  return "Update";
}

export function updateBadgeTooltip(state: UpdateState): string {
  const s = state.status;
  const v = s?.latestVersion ? `Version ${s.latestVersion}` : "A newer version";
  if (s?.failureStage === "check" && s.error) {
    return ["TallyFox could not check GitHub for updates.", s.error, "Click to retry the update check."].join("\n\n");
  }
  if (s?.updateAvailable && s.installRoute === "oneClick") {
    return s.readyToInstall ? `${v} is downloaded. Click to restart into it.` : `${v} is available. Click to download it.`;
  }
  if (s?.updateAvailable) {
    return [
      `${v} is on GitHub. Click to open the release page.`,
      `These builds do not update themselves. Download the installer there, or run ${s.appUpdateCommand} in a terminal.`,
    ].join("\n\n");
  }
  if (s?.cliUpdateAvailable) return `CLI ${s.latestCliVersion} is available. Click to update it.`;
  return "Check GitHub for a newer release";
}

/**
 * The action of the held status. A failed check keeps the fields it replaced (an update, a verified
 * download), and installing needs no network; only the popover badge turns a failed check into a retry.
 */
export function updateActionFor(state: UpdateState): UpdateAction {
  const s = state.status;
  if (s?.updateAvailable && s.installRoute !== "oneClick") return "download";
  if (s?.updateAvailable && s.readyToInstall) return "restart";
  if (s?.updateAvailable) return "update";
  if (s?.cliUpdateAvailable) return "cli";
  return "check";
}

export interface UpdateStore extends Readable<UpdateState> {
  subscribeUpdates(listener: (s: UpdateState) => void): () => void;
  checkForUpdates(force: boolean): Promise<void>;
  downloadUpdate(): Promise<void>;
  installUpdate(): Promise<void>;
  updateCli(): Promise<void>;
  updateAll(): Promise<void>;
  openReleasePage(status?: UpdateStatus | null): Promise<void>;
  runUpdateAction(action: string, status?: UpdateStatus | null): Promise<void>;
  publishUpdate(partial: Partial<UpdateState>): void;
}

export interface UpdateDeps {
  native: Native;
  scheduler?: Scheduler;
  open?: (url: string) => Promise<void>;
}

export function createUpdateStore({ native, scheduler = realScheduler, open }: UpdateDeps): UpdateStore {
  const openUrl = open ?? ((url: string) => openLink(url, undefined, native));
  let state: UpdateState = initialUpdateState;
  const listeners = new Listeners<UpdateState>();
  let interval: unknown = null;
  let check: { promise: Promise<void>; forced: boolean } | null = null;

  function publishUpdate(partial: Partial<UpdateState>): void {
    state = { ...state, ...partial };
    listeners.emit(state);
  }

  function checkForUpdates(force: boolean): Promise<void> {
    if (check) {
      if (!force || check.forced) return check.promise;
      return check.promise.then(() => checkForUpdates(true));
    }
    publishUpdate({ checking: true });
    const promise = native
      .invoke<UpdateStatus>("check_updates", { force })
      .then(
        (status) => publishUpdate({ status, checking: false }),
        (error) =>
          publishUpdate({
            checking: false,
            status: { ...(state.status ?? fallbackUpdateStatus()), failureStage: "check", error: errorText(error) },
          }),
      )
      .finally(() => {
        check = null;
      });
    check = { promise, forced: force };
    return promise;
  }

  async function downloadUpdate(): Promise<void> {
    if (state.downloading || !state.status) return;
    publishUpdate({ downloading: true, actionError: null });
    try {
      await native.invoke("download_update");
      publishUpdate({ downloading: false, status: state.status && { ...state.status, readyToInstall: true } });
    } catch (error) {
      // From here on the badge offers the release page for this status.
      const held = state.status;
      publishUpdate({
        downloading: false,
        status: held && { ...held, installRoute: "manual", failureStage: "install", error: errorText(error) },
      });
    }
  }

  // The one operation that rejects: the state stays as it was and the caller shows the failure.
  async function installUpdate(): Promise<void> {
    await native.invoke("install_update");
  }

  async function updateCli(): Promise<void> {
    if (state.cliUpdate.running) return;
    publishUpdate({ cliUpdate: { ...idleCliUpdate, running: true }, actionError: null });
    const progress = subscribeEvent<unknown>(native, "tallyfox://cli-update", (payload) =>
      publishUpdate({ cliUpdate: foldCliUpdateEvent(state.cliUpdate, payload) }),
    );
    // Listen first so no line is missed. A failed subscription still runs the update: only its
    // progress lines are lost, and didNotRun sends the view to the terminal command.
    let didNotRun = !(await progress.ready);
    try {
      await native.invoke("update_cli");
    } catch {
      didNotRun = true;
    }
    progress.dispose();
    publishUpdate({ cliUpdate: { ...state.cliUpdate, running: false, finished: true, didNotRun } });
    void checkForUpdates(false);
  }

  async function updateAll(): Promise<void> {
    await updateCli();
    if (!desktopStepSucceeded(state.cliUpdate)) await downloadUpdate();
  }

  // Only an https address from the network is opened; anything else falls back to our own page.
  async function openReleasePage(status?: UpdateStatus | null): Promise<void> {
    const url = isHttpsUrl(status?.releaseUrl) ? status.releaseUrl : releasesPage;
    publishUpdate({ actionError: null });
    try {
      await openUrl(url);
    } catch (error) {
      publishUpdate({ actionError: errorText(error) });
    }
  }

  function runUpdateAction(action: string, status?: UpdateStatus | null): Promise<void> {
    switch (action) {
      case "update":
        return updateAll();
      case "cli":
        return updateCli();
      case "restart":
        return installUpdate();
      case "download":
        return openReleasePage(status);
      default:
        return checkForUpdates(true);
    }
  }

  function subscribeUpdates(listener: (s: UpdateState) => void): () => void {
    const remove = listeners.add(listener);
    listener(state);
    if (listeners.size === 1) {
      if (state.status === null) void checkForUpdates(false);
      interval = scheduler.setInterval(() => void checkForUpdates(false), recheckIntervalMs);
    }
    return () => {
      remove();
      if (listeners.size === 0 && interval !== null) {
        scheduler.clearInterval(interval);
        interval = null;
      }
    };
  }

  return {
    subscribe: subscribeUpdates,
    getState: () => state,
    subscribeUpdates,
    checkForUpdates,
    downloadUpdate,
    installUpdate,
    updateCli,
    updateAll,
    openReleasePage,
    runUpdateAction,
    publishUpdate,
  };
}

export const updateStore = createUpdateStore({ native: pageNative });

export function useUpdates(store: UpdateStore = updateStore): UpdateState {
  return useStore(store);
}
