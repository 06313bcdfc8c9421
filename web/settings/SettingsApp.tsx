// The settings window: a sidebar of sections and the pane of the chosen one.
import { useCallback, useEffect, useState } from "react";
import { ProviderLogo } from "../foundation/providerLogos";
import { useAppearance } from "../foundation/settingsStore";
import { subscribeEvent, useStore } from "../foundation/storeKit";
import { AboutPane } from "./AboutPane";
import { SidebarItem } from "./controls";
import { useDeps } from "./deps";
import { GeneralPane } from "./GeneralPane";
import { keepSection, keptRoute } from "./keptSection";
import { ProviderPane } from "./ProviderPane";
import {
  effectiveSection, fallbackProviders, isConnectedLike, listedProviders, matchesSearch, parseSectionText, titleWord, windowTitle,
  type ProviderEntry, type Route,
} from "./sections";
import "./settings.css";

export function SettingsApp() {
  const deps = useDeps();
  useAppearance(deps.settings);
  const quota = useStore(deps.quota);
  const [route, setRoute] = useState<Route>(keptRoute);
  const [search, setSearch] = useState("");

  // Every arrival counts, even with the same text: the tray's "Check for Updates" twice checks twice.
  const applyText = useCallback((text: unknown) => {
    const parsed = parseSectionText(text);
    if (parsed) setRoute((r) => ({ ...parsed, arrival: r.arrival + 1 }));
  }, []);

  useEffect(() => {
    let live = true;
    deps.native.invoke<unknown>("settings_section").then(
      (text) => live && applyText(text),
      () => {},
    );
    const sub = subscribeEvent<unknown>(deps.native, "tallyfox://settings-section", applyText);
    return () => {
      live = false;
      sub.dispose();
    };
  }, [deps.native, applyText]);

  useEffect(() => keepSection(route.section), [route.section]);

  const providers: readonly ProviderEntry[] = listedProviders(
    quota.providers.length > 0 ? quota.providers.map((p) => ({ id: p.id, name: p.name })) : fallbackProviders,
  );
  const connected = (id: string) => isConnectedLike(quota, id);
  const shown = effectiveSection(route.section, providers);
  const word = titleWord(route.section, providers);

  useEffect(() => {
    deps.native.invoke("plugin:window|set_title", { value: windowTitle(word) }).catch(() => {});
  }, [deps.native, word]);

  const select = (section: string) => setRoute((r) => ({ section, anchor: null, arrival: r.arrival + 1 }));
  const listed = providers.filter((p) => matchesSearch(p.name, search));
  const onCount = providers.filter((p) => connected(p.id)).length;
  const provider = providers.find((p) => p.id === shown);

  return (
    <div className="stg-root" data-view="settings">
      <nav className="stg-sidebar" aria-label="Settings sections">
        <input
          type="search"
          className="stg-search"
          placeholder="Search providers"
          aria-label="Search providers"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <SidebarItem
          label="General"
          icon={<span className="stg-chip stg-chip-general">TF</span>}
          selected={shown === "general"}
          onSelect={() => select("general")}
        />
        <SidebarItem
          label="About"
          icon={<span className="stg-chip stg-chip-about">i</span>}
          selected={shown === "about"}
          onSelect={() => select("about")}
        />
        <div className="stg-list-header">
          <span>Providers</span>
          <span className="stg-count">{onCount} on</span>
        </div>
        {listed.length === 0 && <div className="stg-list-empty">No provider matches that.</div>}
        {listed.map((p) => (
          <SidebarItem
            key={p.id}
            label={p.name}
            icon={
              <span className="stg-glyph">
                <ProviderLogo id={p.id} size={15} />
              </span>
            }
            selected={shown === p.id}
            dimmed={!connected(p.id)}
            trailing={connected(p.id) ? <span className="stg-dot" role="img" aria-label="Connected" /> : undefined}
            onSelect={() => select(p.id)}
          />
        ))}
      </nav>
      <div className="stg-detail">
        {shown === "general" && <GeneralPane quota={quota} route={route} />}
        {shown === "about" && <AboutPane route={route} />}
        {provider && <ProviderPane key={provider.id} id={provider.id} name={provider.name} quota={quota} />}
      </div>
    </div>
  );
}
