// One provider's page: its quota connection, its own settings and where its quota comes from.
import { Fragment, useEffect, useRef, useState } from "react";
import { CheckCircleIcon, CloseIcon, NoKeyIcon, SyncIcon, WarningIcon } from "../foundation/icons";
import { apiKeyProviders, providerQuotaView, type QuotaState } from "../foundation/quotaStore";
import { homePath, quotaCadenceOptions, useSettings } from "../foundation/settingsStore";
import { errorText, noticeOf } from "../foundation/storeKit";
import { ErrorNote, SettingsField, SettingsGroup, SettingsNote, SettingsPane, SettingsRow, SettingsSelect, Toggle, useSettingsSave } from "./controls";
import { useDeps } from "./deps";
import {
  apiKeyFooter, connectionHint, connectionLabels, cursorHost, howItWorks, unlockKeyringLabel, windowsNoteParts, windowsSeparator, type KeysUnread,
} from "./providerTexts";

function ConnectionIcon({ connection }: { connection: string }) {
  if (connection === "connected" || connection === "stale") return <CheckCircleIcon size={16} />;
  if (connection === "terminalFailure") return <WarningIcon size={16} />;
  if (connection === "transientFailure") return <SyncIcon size={16} />;
  return <NoKeyIcon size={16} />;
}

export function ProviderPane({ id, name, quota }: { id: string; name: string; quota: QuotaState }) {
  const { quota: store } = useDeps();
  // What the API key group could not read of the stored keys: the Connection row then points there.
  const [keysUnread, setKeysUnread] = useState<KeysUnread>("none");
  const keyed = apiKeyProviders.includes(id);
  const view = providerQuotaView(quota, id);
  const connection = view?.connection ?? "disconnected";
  const note = windowsNoteParts(view);
  return (
    <SettingsPane>
      <SettingsGroup
        title="Connection"
        footer={`TallyFox reads whatever credential ${name} already wrote on this machine. It never copies one into a store of its own.`}
      >
        <div className="stg-row">
          <span className={`stg-conn-icon stg-conn-${connection}`}>
            <ConnectionIcon connection={connection} />
          </span>
          <div className="stg-row-text">
            <div className="stg-row-label">{connectionLabels[connection]}</div>
            <div className="stg-row-hint">{connectionHint(id, view, quota, keyed ? keysUnread : "none")}</div>
          </div>
          <div className="stg-row-control">
            <button
              type="button"
              className={quota.loading ? "btn btn-spinning" : "btn"}
              disabled={quota.loading}
              onClick={() => void store.refreshQuota()}
            >
              {quota.loading ? "Checking..." : "Retry"}
            </button>
          </div>
        </div>
        {note.length > 0 && (
          <SettingsNote>
            {note.map((part, i) => (
              <Fragment key={i}>
                {i > 0 && <span className="stg-windows-sep">{windowsSeparator}</span>}
                <span className="stg-windows-item">{part}</span>
              </Fragment>
            ))}
          </SettingsNote>
        )}
      </SettingsGroup>
      {id === "claude" && <ClaudeDirsGroup />}
      {id === "cursor" && <CursorSyncGroup />}
      {keyed && <ApiKeyGroup id={id} name={name} onUnread={setKeysUnread} />}
      <QuotaRefreshGroup />
      <SettingsGroup title="How it works">
        <SettingsNote>{howItWorks(id, name)}</SettingsNote>
      </SettingsGroup>
    </SettingsPane>
  );
}

export const pickDirectoryTitle = "Choose a Claude config directory (one containing a projects folder).";

export function ClaudeDirsGroup() {
  const { native } = useDeps();
  const [dirs, setDirs] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  // Two quick removals must not both start from the old list, so saves go one at a time and
  // each edit applies to the list the previous save answered with.
  const queue = useRef<Promise<string[]>>(Promise.resolve([]));
  const latest = useRef<string[]>([]);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    queue.current = native.invoke<string[]>("claude_config_dirs").then(
      (list) => {
        const clean = Array.isArray(list) ? list.filter((d): d is string => typeof d === "string") : [];
        latest.current = clean;
        if (live.current) setDirs(clean);
        return clean;
      },
      () => latest.current,
    );
    return () => {
      live.current = false;
    };
  }, [native]);

  const save = (edit: (list: string[]) => string[] | null) => {
    queue.current = queue.current.then(async (current) => {
      const next = edit(current);
      if (!next) return current;
      if (live.current) setError(null);
      try {
        const reply = await native.invoke<string[]>("set_claude_config_dirs", { dirs: next });
        latest.current = Array.isArray(reply) ? reply : next;
        if (live.current) setDirs(latest.current);
      } catch (e) {
        if (live.current) setError(errorText(e));
      }
      return latest.current;
    });
  };

  const add = async () => {
    let picked: string | null = null;
    try {
      picked = await native.invoke<string | null>("pick_directory", { title: pickDirectoryTitle });
    } catch {
      picked = null;
    }
    if (typeof picked !== "string" || picked === "") return;
    const folder = picked;
    save((list) => (list.includes(folder) ? null : [...list, folder]));
  };

  const defaultPath = homePath(".claude");
  return (
    <SettingsGroup
      title="Config Directories"
      footer={`Aggregate usage across several Claude config directories, for instance work and personal accounts. Empty tracks just the default ${defaultPath}. The CLAUDE_CONFIG_DIRS environment variable, when set, overrides this list.`}
    >
      {dirs.length === 0 ? (
        <SettingsNote>No extra directories. Tracking the default {defaultPath}.</SettingsNote>
      ) : (
        dirs.map((dir, index) => (
          <SettingsRow
            key={`${index}:${dir}`}
            label={<span className="stg-path">{dir}</span>}
            control={
              <button
                type="button"
                className="btn btn-icon"
                title="Remove"
                aria-label={`Remove ${dir}`}
                // By folder, not position: an earlier save may have moved it.
                onClick={() =>
                  save((list) => {
                    const at = list.indexOf(dir);
                    return at < 0 ? null : list.filter((_, i) => i !== at);
                  })
                }
              >
                <CloseIcon size={11} />
              </button>
            }
          />
        ))
      )}
      <SettingsRow
        control={
          <button type="button" className="btn" onClick={() => void add()}>
            Add Directory...
          </button>
        }
      />
      <ErrorNote text={error} />
    </SettingsGroup>
  );
}

export function CursorSyncGroup() {
  const { native } = useDeps();
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [forcedOff, setForcedOff] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    native.invoke<boolean>("cursor_sync").then(
      (on) => live && setEnabled(on === true),
      () => {},
    );
    native.invoke<boolean>("cursor_sync_env_off").then(
      (off) => live && setForcedOff(off === true),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [native]);

  if (enabled === null) return null;
  const label = `Sync Cursor usage from ${cursorHost}`;
  const locked = enabled && forcedOff;
  const toggle = async () => {
    setError(null);
    try {
      setEnabled((await native.invoke<boolean>("set_cursor_sync", { enabled: !enabled })) === true);
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <SettingsGroup title="Usage Sync" footer="TallyFox downloads your own usage export with the Cursor app's login, at most once an hour.">
      <SettingsRow
        label={label}
        hint={locked ? "Turned off by TALLYFOX_CURSOR_SYNC=0" : undefined}
        control={<Toggle ariaLabel={label} on={enabled && !forcedOff} disabled={locked} onToggle={() => void toggle()} />}
      />
      <ErrorNote text={error} />
    </SettingsGroup>
  );
}

type KeysReply =
  | string[]
  | {
      providers?: unknown;
      notice?: unknown;
      keptInFile?: unknown;
      keysFileUnread?: unknown;
      keyringUnread?: unknown;
      keyringStarting?: unknown;
      keyringLocked?: unknown;
    };

// How soon a listing that met a keyring still starting is asked again.
const startingRelistMs = 2000;

// A reply with something to tell is an object with the list beside it; every other one is the list.
function providersOf(reply: KeysReply): string[] {
  const ids = Array.isArray(reply) ? reply : reply && Array.isArray(reply.providers) ? reply.providers : [];
  return ids.filter((v): v is string => typeof v === "string");
}

function textOf(reply: KeysReply, member: "keptInFile" | "keyringUnread" | "keysFileUnread"): string | null {
  const text = Array.isArray(reply) ? undefined : reply?.[member];
  return typeof text === "string" && text !== "" ? text : null;
}

// Why some stored keys could not be read: the keys file's reason, the keyring's, or both.
function unreadOf(reply: KeysReply): string | null {
  const parts = [textOf(reply, "keysFileUnread"), textOf(reply, "keyringUnread")].filter((t): t is string => t !== null);
  return parts.length > 0 ? parts.join(" ") : null;
}

const lockedOf = (reply: KeysReply): boolean => !Array.isArray(reply) && reply?.keyringLocked === true;

// The next step beside a keyring that stayed locked: a listing asks for its unlock.
const unlockStep = `Click ${unlockKeyringLabel} to unlock it.`;

export function ApiKeyGroup({ id, name, onUnread }: { id: string; name: string; onUnread?: (unread: KeysUnread) => void }) {
  const { native, quota } = useDeps();
  // Null while the listing is under way: nothing is known yet, so nothing is said to be missing.
  const [stored, setStored] = useState<string[] | null>(null);
  const [key, setKey] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [kept, setKept] = useState<string | null>(null);
  // Why the stored keys could not be read (the keyring stayed locked, did not start, the listing
  // failed): "No key stored" would not be true.
  const [unread, setUnread] = useState<string | null>(null);
  // The keyring stayed locked: its unlock is offered, and asked for while `unlocking`.
  const [locked, setLocked] = useState(false);
  const [unlocking, setUnlocking] = useState(false);
  const [listing, setListing] = useState(0);

  useEffect(() => {
    let live = true;
    let again: ReturnType<typeof setTimeout> | undefined;
    native.invoke<KeysReply>("provider_key_providers").then(
      (reply) => {
        if (!live) return;
        // A listing that could not read the keyring or the keys file says why beside the other's ids.
        setStored(providersOf(reply));
        setUnread(unreadOf(reply));
        setLocked(lockedOf(reply));
        setUnlocking(false);
        // Which files still hold keys the keyring took, when the listing moved them there.
        const left = noticeOf(reply);
        if (left) setError(left);
        // A keyring still starting may answer shortly: asked again, once it had the time.
        if (!Array.isArray(reply) && reply?.keyringStarting === true) again = setTimeout(() => live && setListing((n) => n + 1), startingRelistMs);
      },
      (e) => {
        if (!live) return;
        setStored((before) => before ?? []);
        setUnread(errorText(e));
        setUnlocking(false);
      },
    );
    return () => {
      live = false;
      if (again !== undefined) clearTimeout(again);
    };
  }, [native, listing]);

  const reading = stored === null;
  const has = stored?.includes(id) ?? false;
  // Only a key this provider may be missing matters to its Connection row.
  const keysUnread: KeysUnread = unread === null || has ? "none" : locked ? "locked" : "unread";
  useEffect(() => onUnread?.(keysUnread), [onUnread, keysUnread]);
  const offerUnlock = locked && !has && !reading;
  const send = async (text: string) => {
    setBusy(true);
    setError(null);
    setKept(null);
    try {
      const reply = await native.invoke<KeysReply>("set_provider_key", { provider: id, key: text });
      // A save with something to tell answers with the list and a note: where a damaged keys file
      // went, or that the key was kept in the private file because the keyring could not take it.
      setStored(providersOf(reply));
      // The save read the keyring and the keys file, unless it could not (then the reply says why).
      setUnread(unreadOf(reply));
      setLocked(lockedOf(reply));
      setError(noticeOf(reply));
      setKept(textOf(reply, "keptInFile"));
      setKey("");
      void quota.reloadQuota();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <SettingsGroup title="API key" footer={apiKeyFooter}>
      <SettingsRow
        label={
          has
            ? "A key is stored"
            : reading
              ? "Reading stored keys..."
              : unlocking
                ? "Unlocking the keyring..."
                : unread
                  ? "Stored keys not read"
                  : "No key stored"
        }
        hint={
          has
            ? `${name} quota is read with the key saved on this machine.`
            : reading
              ? `Looking for a ${name} API key saved on this machine.`
              : unread
                ? offerUnlock && !unlocking
                  ? `${unread} ${unlockStep}`
                  : unread
                : `Paste a ${name} API key to read live quota.`
        }
        control={
          <>
            {offerUnlock && (
              // A listing asks the keyring for its unlock; every view reads again once it is open.
              <button
                type="button"
                className="btn"
                disabled={unlocking || busy}
                onClick={() => {
                  setUnlocking(true);
                  setListing((n) => n + 1);
                }}
              >
                {unlockKeyringLabel}
              </button>
            )}
            {/* Unread or still being read, a key may be stored: a clear asks the keyring again. */}
            <button type="button" className="btn" disabled={(!has && !unread && !reading) || busy || unlocking} onClick={() => void send("")}>
              Clear
            </button>
          </>
        }
      />
      <SettingsRow
        stacked
        label="Paste a key"
        control={
          <>
            <SettingsField
              secure
              ariaLabel={`${name} API key`}
              placeholder={has ? "Replace the stored key" : "API key"}
              width={280}
              value={key}
              onChange={setKey}
            />
            <button type="button" className="btn btn-prominent" disabled={busy || key.trim() === ""} onClick={() => void send(key)}>
              Save and Connect
            </button>
          </>
        }
      />
      {kept && (
        <SettingsNote>
          <span role="status">{kept}</span>
        </SettingsNote>
      )}
      <ErrorNote text={error} />
    </SettingsGroup>
  );
}

export function QuotaRefreshGroup() {
  const { settings: store } = useDeps();
  const settings = useSettings(store);
  const { error, save } = useSettingsSave();
  if (!store.isLoaded()) return null;
  return (
    <SettingsGroup title="Quota Refresh">
      <SettingsRow
        label="Update every"
        control={
          <SettingsSelect
            ariaLabel="Quota refresh cadence"
            value={settings.quotaCadenceSeconds}
            options={quotaCadenceOptions}
            onChange={(quotaCadenceSeconds) => save({ quotaCadenceSeconds })}
          />
        }
      />
      <SettingsNote>
        Providers rate-limit these endpoints per account, and one run answers for all of them, so this cadence covers every provider. Manual only refreshes
        when you open the popover or press Retry.
      </SettingsNote>
      <ErrorNote text={error} />
    </SettingsGroup>
  );
}
