import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { ConsentCard } from "./ConsentCard";
import { createTelemetryClient } from "./telemetry";
import { installMockNative, MockNative, settle } from "./testing/mockNative";
import { sampleTelemetryStatus } from "./testing/replies";

describe("telemetry client", () => {
  it("sends events without waiting, props null when none", async () => {
    const mock = new MockNative();
    const client = createTelemetryClient(mock.connect("popover").native);
    expect(client.trackEvent("popover_open")).toBeUndefined();
    client.trackEvent("settings_open", { pane: "general" });
    mock.fail("telemetry_track");
    client.trackEvent("update_click", { action: "check" });
    await settle();
    expect(mock.callsOf("telemetry_track").map((c) => c.args)).toEqual([
      { name: "popover_open", props: null },
      { name: "settings_open", props: { pane: "general" } },
      { name: "update_click", props: { action: "check" } },
    ]);
  });

  it.each([
    ["a status", (m: MockNative) => m, sampleTelemetryStatus],
    ["null before the telemetry state exists", (m: MockNative) => m.handle("telemetry_status", () => null), null],
    ["a failure", (m: MockNative) => m.fail("telemetry_status"), null],
  ])("status calls answer %s", async (_, arrange, expected) => {
    const mock = arrange(new MockNative());
    const client = createTelemetryClient(mock.connect("settings").native);
    await expect(client.fetchTelemetryStatus()).resolves.toEqual(expected);
  });

  it("forwards the decision and the switch, and answers the native reason when either is refused", async () => {
    const mock = new MockNative();
    const client = createTelemetryClient(mock.connect("settings").native);
    await expect(client.sendTelemetryConsent(false)).resolves.toMatchObject({ status: { onboarded: true, enabled: false }, error: null });
    await expect(client.setTelemetryEnabled(true)).resolves.toMatchObject({ enabled: true });
    await expect(client.changeTelemetryEnabled(false)).resolves.toMatchObject({ status: { enabled: false }, error: null });
    const stored = client.statusStore.getState();
    mock.fail("telemetry_set_enabled", "switch refused").fail("telemetry_consent", "answer refused");
    await expect(client.setTelemetryEnabled(false)).resolves.toBeNull();
    await expect(client.changeTelemetryEnabled(true)).resolves.toEqual({ status: null, error: "switch refused" });
    await expect(client.sendTelemetryConsent(true)).resolves.toEqual({ status: null, error: "answer refused" });
    // A refused answer leaves the status every view shows as it was.
    expect(client.statusStore.getState()).toBe(stored);
    expect(mock.commandNames()).toEqual([
      "telemetry_consent", "telemetry_set_enabled", "telemetry_set_enabled", "telemetry_set_enabled", "telemetry_set_enabled", "telemetry_consent",
    ]);
    expect(mock.callsOf("telemetry_consent").map((c) => c.args)).toEqual([{ enabled: false }, { enabled: true }]);
  });
});

describe("consent card", () => {
  function show(status: unknown, arrange: (m: MockNative) => void = () => {}) {
    const { mock, page } = installMockNative({ label: "popover" });
    mock.handle("telemetry_status", () => status);
    arrange(mock);
    const client = createTelemetryClient(page.native);
    const onDecided = vi.fn();
    const view = render(<ConsentCard client={client} onDecided={onDecided} />);
    return { mock, onDecided, view, client };
  }

  it.each([
    ["desktop source, not onboarded", { ...sampleTelemetryStatus, source: "desktop" }],
    ["already onboarded", { ...sampleTelemetryStatus, onboarded: true }],
    ["no telemetry state", null],
  ])("draws nothing for %s", async (_, status) => {
    const { view } = show(status);
    await act(async () => settle());
    expect(view.container.innerHTML).toBe("");
  });

  it("draws nothing when the status cannot be had", async () => {
    const { view } = show(null, (m) => m.fail("telemetry_status"));
    await act(async () => settle());
    expect(view.container.innerHTML).toBe("");
  });

  it.each([["Accept", true], ["Decline", false]])("%s answers the question and the card goes", async (button, enabled) => {
    const { mock, onDecided } = show(sampleTelemetryStatus);
    await act(async () => settle());
    const card = screen.getByRole("region", { name: "Anonymous telemetry" });
    expect(card.className).toBe("consent");
    expect([...card.querySelectorAll("button")].map((b) => [b.textContent, b.className])).toEqual([
      ["What data we collect", "consent-link"], ["Decline", "btn"], ["Accept", "btn btn-prominent"],
    ]);
    expect(card.querySelector(".consent-title")!.textContent).toBe("Help improve TallyFox");
    await act(async () => fireEvent.click(screen.getByText(button)));
    await act(async () => settle());
    expect(mock.callsOf("telemetry_consent")[0]!.args).toEqual({ enabled });
    expect(onDecided).toHaveBeenCalledWith(expect.objectContaining({ onboarded: true, enabled }));
    expect(screen.queryByRole("region")).toBeNull();
  });

  // The answer was the first change over a damaged settings file: the card's place says where the
  // bytes went until the user dismisses it; the status every window shares carries no notice.
  it.each([["Accept", true], ["Decline", false]])("%s over a damaged settings file says what was kept aside", async (button, enabled) => {
    const notice =
      "/home/u/.config/tallyfox/windows-settings.json was damaged; its bytes were kept as /home/u/.config/tallyfox/windows-settings.json.damaged and the change started from an empty document.";
    const { view, client } = show(sampleTelemetryStatus, (m) =>
      m.handle("telemetry_consent", (a) => ({ ...sampleTelemetryStatus, onboarded: true, enabled: a["enabled"], notice })),
    );
    await act(async () => settle());
    await act(async () => fireEvent.click(screen.getByText(button)));
    await act(async () => settle());
    expect(screen.queryByRole("region", { name: "Anonymous telemetry" })).toBeNull();
    const note = screen.getByRole("status");
    expect(note.className).toBe("consent");
    expect(note.textContent).toContain(notice);
    expect(note.textContent).toContain("kept as /home/u/.config/tallyfox/windows-settings.json.damaged and");
    expect(client.statusStore.getState()).toEqual({ ...sampleTelemetryStatus, onboarded: true, enabled });
    await act(async () => fireEvent.click(within(note).getByRole("button", { name: "Dismiss" })));
    expect(view.container.innerHTML).toBe("");
  });

  // A full disk: the native side refuses the answer with its reason. The card says it where the
  // user acted and stays answerable; a later try that is stored takes the card and the reason away.
  it.each([["Accept", true], ["Decline", false]])("%s that cannot be stored says why and can be answered again", async (button, enabled) => {
    const refused = "cannot write /home/u/.config/tallyfox/windows-settings.json.tmp-1: File too large";
    const { mock, onDecided, client } = show(sampleTelemetryStatus, (m) => m.fail("telemetry_consent", refused));
    await act(async () => settle());
    const card = () => screen.getByRole("region", { name: "Anonymous telemetry" });
    expect(screen.queryByRole("alert")).toBeNull();
    await act(async () => fireEvent.click(within(card()).getByRole("button", { name: button })));
    await act(async () => settle());
    const alert = within(card()).getByRole("alert");
    expect(alert.textContent).toBe(refused);
    expect(alert.className).toBe("consent-body consent-error");
    expect([...card().querySelectorAll("button")].map((b) => b.textContent)).toEqual(["What data we collect", "Decline", "Accept"]);
    expect(onDecided).not.toHaveBeenCalled();
    expect(client.statusStore.getState()).toEqual(sampleTelemetryStatus);

    // Refused again for another reason: one alert, with the newer reason.
    mock.fail("telemetry_consent", "failed to read windows-settings.json: Permission denied; it was not changed");
    await act(async () => fireEvent.click(within(card()).getByRole("button", { name: button })));
    await act(async () => settle());
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual([
      "failed to read windows-settings.json: Permission denied; it was not changed",
    ]);

    mock.handle("telemetry_consent", (a) => ({ ...sampleTelemetryStatus, onboarded: true, enabled: a["enabled"] }));
    await act(async () => fireEvent.click(within(card()).getByRole("button", { name: button })));
    await act(async () => settle());
    expect(mock.callsOf("telemetry_consent").map((c) => c.args)).toEqual([{ enabled }, { enabled }, { enabled }]);
    expect(onDecided).toHaveBeenCalledWith(expect.objectContaining({ onboarded: true, enabled }));
    expect(screen.queryByRole("region")).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("opens the disclosure page and ignores the outcome", async () => {
    const { mock } = show(sampleTelemetryStatus, (m) => m.fail("plugin:opener|open_url"));
    await act(async () => settle());
    await act(async () => fireEvent.click(screen.getByText("What data we collect")));
    await act(async () => settle());
    expect(mock.callsOf("plugin:opener|open_url")[0]!.args).toEqual({ url: "https://tallyfox.dev/telemetry", with: null });
    expect(screen.getByRole("region")).toBeTruthy();
  });

  it("drops a status that arrives after the card is gone", async () => {
    const { mock, view } = show(sampleTelemetryStatus, (m) => m.hold("telemetry_status"));
    await act(async () => settle());
    view.unmount();
    mock.release("telemetry_status");
    await act(async () => settle());
    expect(view.container.innerHTML).toBe("");
  });
});

describe("one answer for every window", () => {
  const onboarded = { ...sampleTelemetryStatus, onboarded: true, enabled: false };

  it.each([["Decline", "settings", "popover"], ["Accept", "popover", "settings"]])(
    "%s in the %s window hides the card in the %s window, and no window asks again",
    async (button, answeredIn, other) => {
      const mock = new MockNative();
      const clients = Object.fromEntries(["popover", "settings"].map((label) => [label, createTelemetryClient(mock.connect(label).native)]));
      const cards = Object.fromEntries(
        Object.entries(clients).map(([label, client]) => [label, render(<ConsentCard client={client} />).container]),
      );
      await act(async () => settle());
      expect(within(cards[other]!).getByRole("region", { name: "Anonymous telemetry" })).toBeTruthy();
      await act(async () => fireEvent.click(within(cards[answeredIn]!).getByText(button)));
      await act(async () => settle());
      expect(mock.callsOf("telemetry_consent")).toHaveLength(1);
      for (const label of ["popover", "settings"]) expect(cards[label]!.innerHTML).toBe("");
      expect(clients[other]!.statusStore.getState()).toMatchObject({ onboarded: true, enabled: button === "Accept" });
      // Shown again (focus): it reads the stored answer, which still says answered.
      await act(async () => {
        window.dispatchEvent(new Event("focus"));
        await settle();
      });
      for (const label of ["popover", "settings"]) expect(cards[label]!.innerHTML).toBe("");
    },
  );

  it("a window that missed the change reads it when it gets the focus", async () => {
    const { mock, page } = installMockNative({ label: "popover" });
    const view = render(<ConsentCard client={createTelemetryClient(page.native)} />);
    await act(async () => settle());
    expect(screen.getByRole("region")).toBeTruthy();
    mock.handle("telemetry_status", () => onboarded); // answered elsewhere, the event lost
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
      await settle();
    });
    expect(view.container.innerHTML).toBe("");
    expect(mock.callsOf("telemetry_status")).toHaveLength(2);
  });

  it("a read that began before the answer does not bring the card back", async () => {
    const { mock, page } = installMockNative({ label: "popover" });
    mock.hold("telemetry_status");
    const view = render(<ConsentCard client={createTelemetryClient(page.native)} />);
    await act(async () => settle());
    mock.emit("tallyfox://telemetry-changed", onboarded);
    await act(async () => settle());
    mock.release("telemetry_status", { value: sampleTelemetryStatus });
    await act(async () => settle());
    expect(view.container.innerHTML).toBe("");
  });
});
