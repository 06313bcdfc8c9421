import { act, render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installFakeBridge } from "../foundation/fakeBridge";
import { PopoverApp } from "./PopoverApp";

function versionLine(container: HTMLElement): string | null {
  return container.querySelector(".popover-version")?.textContent ?? null;
}

describe("PopoverApp version line", () => {
  it("shows … until the native side answers, then the version", async () => {
    let answer!: (version: string) => void;
    installFakeBridge({ answer: () => new Promise((resolve) => (answer = resolve)) });

    const { container } = render(<PopoverApp />);
    expect(versionLine(container)).toBe("…");

    await act(async () => answer("0.9.28"));
    expect(versionLine(container)).toBe("0.9.28");
  });

  it.each([
    { when: "the command fails", setUp: () => installFakeBridge({ answer: () => Promise.reject("boom") }) },
    { when: "there is no bridge", setUp: () => {} },
  ])("leaves the line out when $when", async ({ setUp }) => {
    setUp();
    const { container } = render(<PopoverApp />);
    await act(async () => {});
    expect(versionLine(container)).toBeNull();
    expect(container.textContent).toBe("TallyFox");
  });
});
