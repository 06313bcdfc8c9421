import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush, renderSettings } from "./testing";

beforeEach(() => localStorage.clear());

const group = (title: string) => screen.getByRole("heading", { name: title }).closest("section") as HTMLElement;
const names: Record<string, string> = { claude: "Claude", cursor: "Cursor", zai: "Z.ai", clinepass: "ClinePass" };
const open = (id: string) => ({
  settings_section: () => id,
  dock_quota: () => ({
    state: "ready",
    providers: [
      { id: "claude", name: "Claude", available: true, plan: "Max", windows: [{ label: "Five-hour", usedPct: 42 }, { label: "Weekly", usedPct: 71.4 }] },
      ...(id === "claude" ? [] : [{ id, name: names[id], available: false, windows: [] }]),
    ],
  }),
});

describe("provider pane", () => {
  it("shows the connection with its windows and retries on demand", async () => {
    const { mock } = await renderSettings(open("claude"));
    const connection = group("Connection");
    expect(within(connection).getByText("Connected")).toBeTruthy();
    expect(within(connection).getByText("Plan: Max")).toBeTruthy();
    expect(connection.querySelector(".stg-note")!.textContent).toBe("Five-hour 42%  \u00b7  Weekly 71%");
    mock.hold("dock_quota");
    fireEvent.click(within(connection).getByRole("button", { name: "Retry" }));
    await flush();
    expect((within(connection).getByRole("button", { name: "Checking..." }) as HTMLButtonElement).disabled).toBe(true);
    mock.release("dock_quota");
    await flush();
    expect(mock.callsOf("dock_quota")).toHaveLength(2);
  });

  it("removes two Claude folders in quick succession without bringing the first back", async () => {
    const { mock } = await renderSettings({ ...open("claude"), claude_config_dirs: () => ["/a", "/b", "/c"] }, ({ mock }) =>
      mock.hold("set_claude_config_dirs"),
    );
    const dirs = group("Config Directories");
    fireEvent.click(within(dirs).getByRole("button", { name: "Remove /a" }));
    fireEvent.click(within(dirs).getByRole("button", { name: "Remove /b" }));
    await flush();
    expect(mock.pending("set_claude_config_dirs")).toBe(1);
    mock.release("set_claude_config_dirs");
    await flush();
    mock.release("set_claude_config_dirs");
    await flush();
    expect(mock.callsOf("set_claude_config_dirs").map((c) => c.args["dirs"])).toEqual([["/b", "/c"], ["/c"]]);
    expect([...dirs.querySelectorAll(".stg-path")].map((e) => e.textContent)).toEqual(["/c"]);
  });

  it.each([
    ["a cancelled picker", () => null, []],
    ["a failing picker", () => {
      throw "no portal";
    }, []],
    ["a folder already listed", () => "/a", []],
    ["a new folder", () => "/new", [["/a", "/new"]]],
  ])("adds folders: %s", async (_n, pick, saves) => {
    const { mock } = await renderSettings({ ...open("claude"), claude_config_dirs: () => ["/a"], pick_directory: pick });
    fireEvent.click(screen.getByRole("button", { name: "Add Directory..." }));
    await flush();
    expect(mock.callsOf("pick_directory")[0]!.args).toEqual({ title: "Choose a Claude config directory (one containing a projects folder)." });
    expect(mock.callsOf("set_claude_config_dirs").map((c) => c.args["dirs"])).toEqual(saves);
  });

  it("shows a failed folder save in its group", async () => {
    await renderSettings({
      ...open("claude"),
      claude_config_dirs: () => ["/a"],
      set_claude_config_dirs: () => {
        throw "config.json is locked";
      },
    });
    fireEvent.click(screen.getByRole("button", { name: "Remove /a" }));
    await flush();
    expect(within(group("Config Directories")).getByRole("alert").textContent).toBe("config.json is locked");
    expect(screen.getByText("/a")).toBeTruthy();
  });

  it.each([
    ["forced off while enabled", true, true, "false", true, true],
    ["disabled, not forced", false, false, "false", false, false],
    ["disabled while forced", false, true, "false", false, false],
    ["enabled", true, false, "true", false, false],
  ])("Cursor sync %s", async (_n, enabled, forced, checked, disabled, hint) => {
    await renderSettings({ ...open("cursor"), cursor_sync: () => enabled, cursor_sync_env_off: () => forced });
    const toggle = screen.getByRole("switch", { name: "Sync Cursor usage from cursor.com" }) as HTMLButtonElement;
    expect([toggle.getAttribute("aria-checked"), toggle.disabled]).toEqual([checked, disabled]);
    expect(screen.queryAllByText("Turned off by TALLYFOX_CURSOR_SYNC=0")).toHaveLength(hint ? 1 : 0);
  });

  it("shows a failed Cursor sync change", async () => {
    const { mock } = await renderSettings({
      ...open("cursor"),
      cursor_sync: () => false,
      set_cursor_sync: () => {
        throw "config.json is not valid JSON";
      },
    });
    fireEvent.click(screen.getByRole("switch", { name: /Sync Cursor usage/ }));
    await flush();
    expect(mock.callsOf("set_cursor_sync")[0]!.args).toEqual({ enabled: true });
    expect(within(group("Usage Sync")).getByRole("alert").textContent).toBe("config.json is not valid JSON");
  });

  it("hides the Cursor group until its state is known", async () => {
    await renderSettings({ ...open("cursor"), cursor_sync: () => {
      throw "x";
    } });
    expect(screen.queryByRole("heading", { name: "Usage Sync" })).toBeNull();
  });
});

describe("API key entry", () => {
  const secret = "  sk-zai-SECRET-123 ";

  it("masks the key, sends it untrimmed only through set_provider_key, then clears it and refreshes quota", async () => {
    const { mock } = await renderSettings(open("zai"));
    const field = screen.getByLabelText("Z.ai API key") as HTMLInputElement;
    const save = screen.getByRole("button", { name: "Save and Connect" }) as HTMLButtonElement;
    expect([field.type, field.placeholder, save.disabled]).toEqual(["password", "API key", true]);
    fireEvent.change(field, { target: { value: "   " } });
    expect(save.disabled).toBe(true);
    fireEvent.change(field, { target: { value: secret } });
    expect(save.disabled).toBe(false);
    const quotaBefore = mock.callsOf("dock_quota").length;
    fireEvent.click(save);
    await flush();
    expect(mock.callsOf("set_provider_key").map((c) => c.args)).toEqual([{ provider: "zai", key: secret }]);
    expect(field.value).toBe("");
    expect(field.placeholder).toBe("Replace the stored key");
    expect(screen.getByText("A key is stored")).toBeTruthy();
    expect(mock.callsOf("dock_quota").length).toBe(quotaBefore + 1);
    const elsewhere = mock.calls.filter((c) => c.cmd !== "set_provider_key").map((c) => JSON.stringify(c.args));
    expect(elsewhere.join("\n")).not.toContain("SECRET");
    expect(document.body.textContent).not.toContain("SECRET");
    expect(JSON.stringify({ ...localStorage })).not.toContain("SECRET");
    // Clearing sends an empty key.
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    await flush();
    expect(mock.callsOf("set_provider_key").at(-1)!.args).toEqual({ provider: "zai", key: "" });
    expect(screen.getByText("No key stored")).toBeTruthy();
  });

  it("keeps the text and shows the error when saving fails", async () => {
    await renderSettings({
      ...open("clinepass"),
      set_provider_key: () => {
        throw "the keyring refused the key";
      },
    });
    const field = screen.getByLabelText("ClinePass API key") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "abc" } });
    fireEvent.click(screen.getByRole("button", { name: "Save and Connect" }));
    await flush();
    expect(within(group("API key")).getByRole("alert").textContent).toBe("the keyring refused the key");
    expect(field.value).toBe("abc");
  });

  it("says where a damaged keys file was kept when a save replaced it", async () => {
    const notice = "/home/u/.local/share/tallyfox/provider-keys.dat was damaged; its bytes were kept as provider-keys.dat.damaged";
    await renderSettings({
      ...open("clinepass"),
      set_provider_key: () => ({ providers: ["clinepass"], notice }),
    });
    const field = screen.getByLabelText("ClinePass API key") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "abc" } });
    fireEvent.click(screen.getByRole("button", { name: "Save and Connect" }));
    await flush();
    expect(within(group("API key")).getByRole("alert").textContent).toBe(notice);
    expect(screen.getByText("A key is stored")).toBeTruthy();
    expect(field.value).toBe("");
  });

  const lockedKeyring = "The keyring stayed locked, so the stored keys could not be read.";
  const unreadFile =
    "The keys file /home/u/.local/share/tallyfox/provider-keys.dat could not be read (Permission denied), so the keys it may hold are not listed.";
  type Unread = { keyringUnread?: string; keyringLocked?: boolean; keysFileUnread?: string };
  const locked: Unread = { keyringUnread: lockedKeyring, keyringLocked: true };
  const fileUnread: Unread = { keysFileUnread: unreadFile };
  it.each([
    ["no key in the keys file", locked, [], "Stored keys not read"],
    ["another provider's key in the keys file", locked, ["clinepass"], "Stored keys not read"],
    ["this provider's key in the keys file", locked, ["zai"], "A key is stored"],
    ["an unreadable keys file, no key in the keyring", fileUnread, [], "Stored keys not read"],
    ["an unreadable keys file, another provider's key in the keyring", fileUnread, ["clinepass"], "Stored keys not read"],
    ["an unreadable keys file, this provider's key in the keyring", fileUnread, ["zai"], "A key is stored"],
  ])("says the stored keys were not read instead of no key: %s", async (_n, unread, providers, label) => {
    const { mock } = await renderSettings({ ...open("zai"), provider_key_providers: () => ({ providers, ...unread }) });
    const keys = group("API key");
    const why = unread.keyringUnread ?? unread.keysFileUnread ?? "";
    expect(within(keys).getByText(label)).toBeTruthy();
    expect(within(keys).queryByText("No key stored")).toBeNull();
    if (label !== "A key is stored") expect(keys.querySelector(".stg-row-hint")!.textContent).toContain(why);
    // The unlock is offered only while it may bring this provider's key.
    const unlock = within(keys).queryByRole("button", { name: "Unlock Keyring" });
    expect(unlock !== null).toBe("keyringLocked" in unread && label !== "A key is stored");
    // A clear asks the keyring again, so it stays at hand.
    const clear = within(keys).getByRole("button", { name: "Clear" }) as HTMLButtonElement;
    expect(clear.disabled).toBe(false);
    // A save that the keyring took read it: the list is the whole truth again.
    mock.handle("set_provider_key", () => []);
    fireEvent.click(clear);
    await flush();
    expect(mock.callsOf("set_provider_key").map((c) => c.args)).toEqual([{ provider: "zai", key: "" }]);
    expect(within(keys).getByText("No key stored")).toBeTruthy();
    expect(within(keys).queryByText(why)).toBeNull();
  });

  const lockedHint = "The keyring stayed locked, so the API key kept in it could not be read. Click Unlock Keyring under API key below.";
  it.each([
    ["a keyring that stayed locked", locked, lockedHint],
    ["a keys file that could not be read", fileUnread,
      "No API key configured. The stored API keys could not be read, so any saved here did not reach the tallyfox CLI. See API key below, then click Retry."],
    ["both", { ...fileUnread, ...locked }, lockedHint],
  ])("points the Connection row at the key group while the stored keys are unread: %s", async (_n, unread, said) => {
    const noKey = {
      state: "ready",
      providers: [{ id: "zai", name: "Z.ai", available: false, error: "No API key configured", windows: [] }],
    };
    const { mock } = await renderSettings({ ...open("zai"), dock_quota: () => noKey, provider_key_providers: () => ({ providers: [], ...unread }) });
    const hint = () => group("Connection").querySelector(".stg-row-hint")!.textContent;
    expect(hint()).toBe(said);
    for (const why of Object.values(unread)) if (typeof why === "string") expect(group("API key").textContent).toContain(why);
    // Once a change reads them, the sign-in hint is the remedy again.
    mock.handle("set_provider_key", () => []);
    fireEvent.click(within(group("API key")).getByRole("button", { name: "Clear" }));
    await flush();
    expect(hint()).toBe("No API key configured. Sign in with the Pi CLI, or set ZAI_API_KEY, then click Retry.");
  });

  it("unlocks the keyring from the key group, and the Connection row follows once the keyring answers", async () => {
    const lockedRun = "The keyring stayed locked, so the API key kept in it could not be read.";
    const { mock } = await renderSettings({
      ...open("zai"),
      dock_quota: () => ({
        state: "ready",
        providers: [{ id: "zai", name: "Z.ai", available: false, error: "No API key configured", windows: [] }],
        keyringLocked: lockedRun,
      }),
      provider_key_providers: () => ({ providers: [], ...locked }),
    });
    const keys = group("API key");
    const hint = () => group("Connection").querySelector(".stg-row-hint")!.textContent;
    // One true statement and one step that works, in each place: no Retry, no sign-in, no "open this page".
    expect(hint()).toBe(lockedHint);
    expect(keys.querySelector(".stg-row-hint")!.textContent).toBe(`${lockedKeyring} Click Unlock Keyring to unlock it.`);
    expect(group("Connection").textContent).not.toMatch(/Sign in|No API key configured/);

    // The unlock is a listing, which asks the keyring; the dialog is up while it waits.
    mock.hold("provider_key_providers");
    fireEvent.click(within(keys).getByRole("button", { name: "Unlock Keyring" }));
    await flush();
    expect(mock.pending("provider_key_providers")).toBe(1);
    expect(keys.textContent).toContain("Unlocking the keyring...");
    expect((within(keys).getByRole("button", { name: "Unlock Keyring" }) as HTMLButtonElement).disabled).toBe(true);

    // The user unlocks it: the listing reads the key, and the native side tells every view.
    mock.handle("dock_quota", () => ({
      state: "ready",
      providers: [{ id: "zai", name: "Z.ai", available: true, plan: "Pro", windows: [{ label: "Monthly", usedPct: 12 }] }],
    }));
    mock.release("provider_key_providers", { value: ["zai"] });
    mock.emit("tallyfox://keyring-answered", null);
    await flush();
    expect(within(keys).getByText("A key is stored")).toBeTruthy();
    expect(within(keys).queryByRole("button", { name: "Unlock Keyring" })).toBeNull();
    expect(within(group("Connection")).getByText("Connected")).toBeTruthy();
    expect(hint()).toBe("Plan: Pro");
  });

  it("says which file still holds keys the keyring took when the listing moved them", async () => {
    const left =
      "The keys went into the keyring, but /home/u/dotfiles/keys.json, which /home/u/.local/share/tallyfox/provider-keys.dat led to, belongs to the user root, so it was not written over and still holds them; the link was removed. Remove that file, or ask its owner to.";
    await renderSettings({ ...open("zai"), provider_key_providers: () => ({ providers: ["zai"], notice: left }) });
    const keys = group("API key");
    expect(within(keys).getByRole("alert").textContent).toBe(left);
    expect(within(keys).getByText("A key is stored")).toBeTruthy();
  });

  // What the key row says and whether Clear is offered, as the user sees it.
  const keyRow = () => {
    const keys = group("API key");
    const clear = within(keys).getByRole("button", { name: "Clear" }) as HTMLButtonElement;
    return { text: keys.textContent ?? "", clearOffered: !clear.disabled };
  };

  it("says the stored keys are being read while the listing is under way, and what it found once it answers", async () => {
    const { mock } = await renderSettings(open("zai"), ({ mock }) => mock.hold("provider_key_providers"));
    expect(mock.pending("provider_key_providers")).toBe(1);
    const reading = keyRow();
    expect(reading.text).toContain("Reading stored keys...");
    expect(reading.text).not.toContain("No key stored");
    expect(reading.clearOffered).toBe(true);
    mock.release("provider_key_providers", { value: ["zai"] });
    await flush();
    expect(keyRow().text).toContain("A key is stored");
  });

  it("says why when the listing fails, and keeps Clear at hand", async () => {
    await renderSettings({ ...open("zai"), provider_key_providers: () => {
      throw "the keys file could not be read: Permission denied";
    } });
    const row = keyRow();
    expect(row.text).toContain("Stored keys not read");
    expect(row.text).toContain("the keys file could not be read: Permission denied");
    expect(row.text).not.toContain("No key stored");
    expect(row.clearOffered).toBe(true);
  });

  describe("with a keyring still starting", () => {
    afterEach(() => vi.useRealTimers());

    it("says its keys are not read yet and asks again until it has answered", async () => {
      const starting = "The keyring is still starting, so the keys it may hold could not be read yet.";
      const replies: unknown[] = [{ providers: [], keyringUnread: starting, keyringStarting: true }, ["zai"]];
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
      const { mock } = await renderSettings({ ...open("zai"), provider_key_providers: () => replies.shift() });
      expect(keyRow().text).toContain("Stored keys not read");
      expect(keyRow().text).toContain(starting);
      expect(mock.callsOf("provider_key_providers").length).toBe(1);
      await act(async () => {
        vi.advanceTimersByTime(2000);
      });
      await flush();
      expect(mock.callsOf("provider_key_providers").length).toBe(2);
      expect(keyRow().text).toContain("A key is stored");
      // Answered for good: not asked again.
      await act(async () => {
        vi.advanceTimersByTime(10000);
      });
      expect(mock.callsOf("provider_key_providers").length).toBe(2);
    });
  });

  it("says a key kept in the private file was saved, as a note and not as a failure", async () => {
    const keptInFile = "The keyring has no collection to store the key in, so it was kept in a file only your user can read.";
    const { mock } = await renderSettings({
      ...open("zai"),
      set_provider_key: () => ({ providers: ["zai"], keptInFile }),
    });
    const field = screen.getByLabelText("Z.ai API key") as HTMLInputElement;
    const save = (key: string) => {
      fireEvent.change(field, { target: { value: key } });
      fireEvent.click(screen.getByRole("button", { name: "Save and Connect" }));
    };
    save("abc");
    await flush();
    const keys = group("API key");
    expect(within(keys).getByRole("status").textContent).toBe(keptInFile);
    expect(within(keys).queryByRole("alert")).toBeNull();
    expect(screen.getByText("A key is stored")).toBeTruthy();
    expect(field.value).toBe("");
    // The next save that the keyring took says nothing more.
    mock.handle("set_provider_key", () => ["zai"]);
    save("def");
    await flush();
    expect(within(keys).queryByRole("status")).toBeNull();
  });
});
