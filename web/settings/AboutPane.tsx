// The About pane: the app's mark and version, its updates and the CLI's, and the project links.
import { useEffect, useRef, useState } from "react";
import { useCatalog } from "../foundation/i18n";
import { ArrowUpRightIcon, flamePath } from "../foundation/icons";
import { openLink, projectLinks, websiteUrl } from "../foundation/links";
import { usePlatform } from "../foundation/platform";
import { errorText, useStore } from "../foundation/storeKit";
import { cliStepMessage, updateActionFor } from "../foundation/updateStore";
import { aboutStatusText, checkedAtText } from "./aboutTexts";
import { CommandCopyRow, SettingsGroup, SettingsNote, SettingsPane, SettingsRow } from "./controls";
import { useDeps } from "./deps";
import type { Route } from "./sections";

export function AboutPane({ route }: { route: Route }) {
  const { native, updates, telemetry, catalog, platform } = useDeps();
  // The repository and the issues sit under the home the build configured, like the releases page.
  const home = projectLinks(usePlatform(platform).homeUrl);
  const links = [
    { label: "GitHub", url: home?.repository ?? null },
    { label: "Website", url: websiteUrl },
    { label: "Issues", url: home?.issues ?? null },
  ];
  const state = useStore(updates);
  useCatalog(catalog);
  const t = catalog.translateText;
  const [version, setVersion] = useState("");
  // The one failure the update store hands back instead of recording: a restart that did not install.
  const [installError, setInstallError] = useState<string | null>(null);
  const consumed = useRef(0);

  useEffect(() => {
    let live = true;
    native.invoke<string>("app_version").then(
      (v) => live && typeof v === "string" && setVersion(v),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [native]);

  // "about#check" checks on each arrival, even with a status cached; a re-render never does.
  useEffect(() => {
    if (route.arrival === consumed.current) return;
    consumed.current = route.arrival;
    if (route.anchor === "check") void updates.checkForUpdates(true);
  }, [route, updates]);

  const status = state.status;
  const storeManaged = status?.storeManaged === true;
  const appUpdate = status?.updateAvailable === true && !storeManaged;
  const oneClick = status?.installRoute === "oneClick";
  const action = updateActionFor(state);
  const step = cliStepMessage(state.cliUpdate, t, status?.cliUpdateCommand ?? "");
  const busy = state.downloading || state.cliUpdate.running;
  const versionLine = version ? `Version ${version}` : "Version";

  let updateLabel = "Download from GitHub";
  if (oneClick) {
    if (status?.readyToInstall) updateLabel = "Restart to Update";
    else if (state.cliUpdate.running) updateLabel = t("Updating the CLI...");
    else if (state.downloading) updateLabel = "Downloading...";
    else updateLabel = "Update";
  }

  return (
    <SettingsPane>
      <div className="stg-hero">
        <svg className="stg-hero-mark" width="56" height="56" viewBox="0 0 16 16" aria-hidden="true">
          <defs>
            <linearGradient id="stg-flame" x1="0" y1="0" x2="0" y2="1">
              <stop offset="0%" stopColor="var(--ember-glow)" />
              <stop offset="55%" stopColor="var(--brand-accent)" />
              <stop offset="100%" stopColor="var(--ember-deep)" />
            </linearGradient>
          </defs>
          <path d={flamePath} fill="url(#stg-flame)" />
        </svg>
        <div className="stg-hero-name">TallyFox</div>
        <div className="stg-hero-version">{versionLine}</div>
        <div className="stg-hero-tagline">Your AI Bill, Itemized</div>
      </div>

      <SettingsGroup title="Updates">
        <SettingsRow
          label={versionLine}
          hint={checkedAtText(state)}
          control={
            storeManaged ? undefined : (
              <>
                {appUpdate && (
                  <button
                    type="button"
                    className="btn btn-prominent"
                    disabled={busy}
                    onClick={() => {
                      telemetry.trackEvent("update_click", { action });
                      setInstallError(null);
                      updates.runUpdateAction(action, status).catch((e: unknown) => setInstallError(errorText(e)));
                    }}
                  >
                    {updateLabel}
                  </button>
                )}
                <button
                  type="button"
                  className="btn"
                  disabled={state.checking}
                  onClick={() => {
                    telemetry.trackEvent("update_click", { action: "check" });
                    void updates.checkForUpdates(true);
                  }}
                >
                  {state.checking ? "Checking..." : "Check for Updates"}
                </button>
              </>
            )
          }
        />
        {appUpdate && !oneClick && status && (
          <CommandCopyRow
            label="Or install it from a terminal"
            hint="Downloads the same release, checks it and runs the installer."
            command={status.appUpdateCommand}
          />
        )}
        {status?.cliUpdateAvailable && !storeManaged && !(appUpdate && oneClick) && (
          <SettingsRow
            label={t("Update CLI")}
            control={
              <button
                type="button"
                className="btn"
                disabled={busy}
                onClick={() => {
                  telemetry.trackEvent("update_click", { action: "cli" });
                  void updates.updateCli();
                }}
              >
                {t("Update CLI")}
              </button>
            }
          />
        )}
        {step?.command && <CommandCopyRow label="Run it from a terminal" command={step.command} />}
        {step && <SettingsNote>{step.text}</SettingsNote>}
        <SettingsNote>
          <span className="stg-status">{aboutStatusText(state)}</span>
        </SettingsNote>
        {installError && (
          <SettingsNote>
            <span className="stg-error" role="alert">
              The update did not install: {installError}
            </span>
          </SettingsNote>
        )}
        {state.actionError && (
          <SettingsNote>
            <span className="stg-error" role="alert">
              The release page did not open: {state.actionError}
            </span>
          </SettingsNote>
        )}
      </SettingsGroup>

      <SettingsGroup title="Links">
        {links.map((l) => (
          <button
            key={l.label}
            type="button"
            className="stg-link-row"
            disabled={l.url === null}
            onClick={() => l.url && void openLink(l.url, undefined, native).catch(() => {})}
          >
            <span>{l.label}</span>
            <ArrowUpRightIcon size={11} />
          </button>
        ))}
      </SettingsGroup>
    </SettingsPane>
  );
}
