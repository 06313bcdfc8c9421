import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { accentPalette } from "../../foundation/accents";
import { emptyQuotaState } from "../../foundation/quotaStore";
import { installMockNative, settle, type MockNative } from "../../foundation/testing/mockNative";
import { sampleUpdateStatus } from "../../foundation/testing/replies";
import { updateStore, type UpdateStatus } from "../../foundation/updateStore";
import { Header } from "./Header";

let mock: MockNative;

beforeEach(() => {
  mock = installMockNative().mock;
});

describe("the update badge", () => {
  // Only the badge turns a failed check into a retry; over the same status the About pane installs.
  it.each<[string, Partial<UpdateStatus>, string, string]>([
    ["a failed check over a verified download", { failureStage: "check", error: "offline" }, "Update Check Failed", "check_updates"],
    ["a verified download", {}, "Restart to Update", "install_update"],
  ])("%s", async (_n, changes, label, command) => {
    const status = { ...sampleUpdateStatus, updateAvailable: true, readyToInstall: true, ...changes } as UpdateStatus;
    act(() => updateStore.publishUpdate({ status }));
    mock.handle("install_update", () => null);
    render(<Header quota={emptyQuotaState} showQuota={false} accent={accentPalette[0]!} onAccent={() => {}} animate={false} />);
    fireEvent.click(screen.getByRole("button", { name: label }));
    await act(() => settle());
    const called = ["check_updates", "install_update"].filter((c) => mock.callsOf(c).length > 0);
    expect(called).toEqual([command]);
    if (command === "check_updates") expect(mock.callsOf("check_updates")[0]!.args).toEqual({ force: true });
  });
});
