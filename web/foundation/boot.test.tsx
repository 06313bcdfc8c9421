import { act } from "@testing-library/react";
import type { Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { mountApp } from "./boot";
import { installFakeBridge } from "./fakeBridge";

let root: Root | undefined;
let container: HTMLElement | undefined;

afterEach(() => {
  act(() => root?.unmount());
  container?.remove();
  root = container = undefined;
});

describe("boot by window label", () => {
  it.each([
    { label: "popover", view: "popover", commands: ["app_version"] },
    { label: "settings", view: "settings", commands: [] },
    { label: "dock", view: "dock", commands: [] },
    { label: "", view: "popover", commands: ["app_version"] },
    { label: "weird", view: "popover", commands: ["app_version"] },
  ])("label $label mounts the $view view", async ({ label, view, commands }) => {
    const bridge = installFakeBridge({ label, answer: () => Promise.resolve("0.9.28") });
    container = document.body.appendChild(document.createElement("div"));

    await act(async () => {
      root = mountApp(container!, label);
    });

    const views = [...container.querySelectorAll("[data-view]")].map((e) => e.getAttribute("data-view"));
    expect(views).toEqual([view]);
    expect([...new Set(bridge.calls.map((c) => c.cmd))]).toEqual(commands);
    // A call made while rendering would find no view in the document yet.
    for (const call of bridge.calls) expect(call.viewAtCall).toBe(view);
  });
});
