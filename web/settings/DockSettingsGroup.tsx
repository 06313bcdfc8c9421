// The Capacity Dock group of the General pane, over the dock's own preference file.
import { useEffect, useState } from "react";
import { ProviderLogo } from "../foundation/providerLogos";
import type { QuotaState } from "../foundation/quotaStore";
import {
  canSwitchOffProvider, claudeProfileModes, defaultDockPrefs, detailThemes, dockScaleLimits, dockThemes,
  dockToggleCandidates, gaugeShapes, type DockPrefs, type DockPrefsPatch,
} from "../dock/prefs";
import { ErrorNote, SettingsGroup, SettingsNote, SettingsRow, SettingsSelect, SettingsSlider, Toggle } from "./controls";
import { useDeps } from "./deps";
import { isConnectedLike } from "./sections";

export function DockSettingsGroup({ quota }: { quota: QuotaState }) {
  const { dock } = useDeps();
  const [prefs, setPrefs] = useState<DockPrefs>(defaultDockPrefs);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    void dock.loadDockPrefs().then((p) => live && setPrefs(p));
    const stop = dock.onDockPrefsChanged((p) => live && setPrefs(p));
    return () => {
      live = false;
      stop();
    };
  }, [dock]);

  const change = (patch: DockPrefsPatch) => {
    setPrefs((p) => ({ ...p, ...patch }) as DockPrefs);
    setError(null);
    void dock.saveDockPrefs(patch).then((saved) => {
      setPrefs(saved.prefs);
      setError(saved.message);
    });
  };

  const known = quota.providers.map((p) => p.id);
  const nameOf = (id: string) => quota.providers.find((p) => p.id === id)?.name ?? id;
  const connected = (id: string) => isConnectedLike(quota, id);
  const dockList = prefs.providers.length > 0 ? prefs.providers : known.filter(connected);
  const resting = (prefs.providers.length > 0 ? prefs.providers : known).filter((id) => connected(id) || id === prefs.preferred);
  const restingValue = prefs.preferred !== null && resting.includes(prefs.preferred) ? prefs.preferred : (resting[0] ?? "");
  const switches = dockToggleCandidates(known, prefs.providers, connected);

  const flip = (id: string, on: boolean) => {
    const rest = dockList.filter((x) => x !== id);
    const next = on ? rest : [...rest, id];
    change({ providers: known.filter((k) => next.includes(k)), manualSelection: true });
  };

  return (
    <SettingsGroup
      id="stg-dock"
      title="Capacity Dock"
      footer="Connected providers, and anything already in the dock, appear here, so a provider can always be removed even after its connection fails."
    >
      <SettingsRow
        label="Show Capacity Dock"
        hint="A slim quota rail docked to a screen edge."
        control={<Toggle ariaLabel="Show Capacity Dock" on={prefs.enabled} onToggle={() => change({ enabled: !prefs.enabled })} />}
      />
      {resting.length > 0 && (
        <SettingsRow
          label="Resting provider"
          hint="The one the rail shows before you hover it."
          control={
            <SettingsSelect
              ariaLabel="Resting provider"
              value={restingValue}
              options={resting.map((id) => ({ id, label: nameOf(id) }))}
              onChange={(id) => change({ preferred: id, manualSelection: true })}
            />
          }
        />
      )}
      <SettingsRow
        label="Keep expanded"
        hint="Every ring stays out. Off, the rail rests on one ring and opens when you hover it."
        control={<Toggle ariaLabel="Keep the Capacity Dock expanded" on={prefs.keepExpanded} onToggle={() => change({ keepExpanded: !prefs.keepExpanded })} />}
      />
      <SettingsRow
        label="Size"
        control={
          <>
            <SettingsSlider
              ariaLabel="Capacity Dock size"
              min={dockScaleLimits.min}
              max={dockScaleLimits.max}
              step={dockScaleLimits.step}
              value={prefs.scale}
              onChange={(scale) => change({ scale })}
            />
            <span className="stg-readout">{Math.round(prefs.scale * 100)}%</span>
          </>
        }
      />
      <SettingsRow
        label="Appearance"
        control={<SettingsSelect ariaLabel="Capacity Dock appearance" value={prefs.theme} options={dockThemes} onChange={(theme) => change({ theme })} />}
      />
      <SettingsRow
        label="Hover bubble"
        hint="The details card can keep its own surface, so a Glass rail can carry a Graphite card."
        control={
          <SettingsSelect
            ariaLabel="Capacity Dock hover bubble appearance"
            value={prefs.detailTheme}
            options={detailThemes}
            onChange={(detailTheme) => change({ detailTheme })}
          />
        }
      />
      <SettingsRow
        label="Gauge shape"
        control={<SettingsSelect ariaLabel="Capacity Dock gauge shape" value={prefs.gaugeShape} options={gaugeShapes} onChange={(gaugeShape) => change({ gaugeShape })} />}
      />
      {quota.claudeProfiles.length > 1 && (
        <SettingsRow
          label="Claude profiles"
          hint="One ring per Claude config directory, each with its own limit and sessions."
          control={
            <SettingsSelect
              ariaLabel="Claude profiles"
              value={prefs.claudeProfiles}
              options={claudeProfileModes}
              onChange={(claudeProfiles) => change({ claudeProfiles })}
            />
          }
        />
      )}
      {switches.length === 0 ? (
        <SettingsNote>Connect a provider from its page in the sidebar to make it available here.</SettingsNote>
      ) : (
        switches.map((id) => {
          const on = prefs.providers.length > 0 ? prefs.providers.includes(id) : connected(id);
          return (
            <SettingsRow
              key={id}
              label={
                <span className="stg-provider-label">
                  <ProviderLogo id={id} size={14} />
                  {nameOf(id)}
                  {!connected(id) && <span className="stg-attention">Needs attention</span>}
                </span>
              }
              control={
                <Toggle ariaLabel={nameOf(id)} on={on} disabled={on && !canSwitchOffProvider(id, dockList, connected)} onToggle={() => flip(id, on)} />
              }
            />
          );
        })
      )}
      <ErrorNote text={error} />
    </SettingsGroup>
  );
}
