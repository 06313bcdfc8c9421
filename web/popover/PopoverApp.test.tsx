import { act, render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installMockNative, settle } from "../foundation/testing/mockNative";
import { PopoverApp } from "./PopoverApp";

function versionLine(container: HTMLElement): string | null {
  return container.querySelector(".popover-version")?.textContent ?? null;
}

describe("PopoverApp version line", () => {
  it("shows … until the native side answers, then the version", async () => {
    const { mock } = installMockNative();
    mock.hold("app_version");

    const { container } = render(<PopoverApp />);
    expect(versionLine(container)).toBe("…");

    await act(async () => {
      mock.release("app_version", { value: "0.9.28" });
      await settle();
    });
    expect(versionLine(container)).toBe("0.9.28");
  });

  it.each([
    { when: "the command fails", setUp: () => installMockNative().mock.fail("app_version", "boom") },
    { when: "there is no bridge", setUp: () => {} },
  ])("leaves the line out when $when", async ({ setUp }) => {
    setUp();
    const { container } = render(<PopoverApp />);
    await act(async () => settle());
    expect(versionLine(container)).toBeNull();
    expect(container.textContent).toBe("TallyFox");
  });
});
