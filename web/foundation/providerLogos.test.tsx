import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import * as icons from "./icons";
import {
  fnv1a64, logoFor, monogramInitials, monogramShape, MonogramAvatar, ProviderLogo, providerLogoTable,
} from "./providerLogos";

describe("logo lookup", () => {
  it.each([
    ["claude", "claude"],
    ["  claude ", "claude"],
    ["CLAUDE", "claude"],
    ["openai", "codex"],
    ["AzureOpenAI", "codex"],
    ["qwen", "qwencloud"],
    ["droid", "factory"],
    ["kilo-code", "kilo"],
    ["openrouter", null],
    ["constructor", null],
    ["", null],
  ])("%j finds %s", (id, tableId) => {
    expect(logoFor(id)).toBe(tableId === null ? undefined : providerLogoTable[tableId]);
  });

  it("has the eighteen marks with the path counts and paint of the table", () => {
    const count = (id: string) => {
      const d = providerLogoTable[id]!.d;
      return typeof d === "string" ? 1 : d.length;
    };
    expect(Object.keys(providerLogoTable)).toHaveLength(18);
    expect([count("zai"), count("qwencloud"), count("ibmbob"), count("claude")]).toEqual([3, 2, 5, 1]);
    expect(providerLogoTable["opencode"]!.d).toBe("M80 88H20V12H80V88ZM35 27H65V72H35V27Z");
  });
});

describe("monograms", () => {
  it.each([
    ["openrouter", "OP"],
    ["my-agent", "MA"],
    ["foo_bar baz", "FB"],
    ["x", "X"],
    ["42", "42"],
    ["---", ""],
    ["Über", "BE"],
  ])("initials of %j are %j", (text, initials) => {
    expect(monogramInitials(text)).toBe(initials);
  });

  it.each([
    ["", 14695981039346656037n],
    ["a", 0xaf63dc4c8601ec8cn],
    ["foobar", 0x85944171f73967e8n],
  ])("FNV-1a 64 of %j", (text, hash) => {
    expect(fnv1a64(text)).toBe(hash);
  });

  it.each([
    ["abc", { turns: 3, arm: 16, dotRight: true }],
    ["", { turns: 1, arm: 17, dotRight: false }],
    [" ABC ", { turns: 3, arm: 16, dotRight: true }],
  ])("the monogram of %j has its shape from the hash", (id, shape) => {
    expect(monogramShape(id)).toEqual(shape);
  });

  it("draws the brackets rotated, the dot outside the turn, and ? for no initials", () => {
    const { container } = render(<MonogramAvatar id="---" size={20} />);
    const svg = container.querySelector("svg")!;
    expect([svg.getAttribute("viewBox"), svg.getAttribute("width"), svg.getAttribute("aria-hidden")]).toEqual(["0 0 128 128", "20", "true"]);
    expect(svg.querySelector("text")!.textContent).toBe("?");
    expect(svg.querySelector("text")!.getAttribute("font-size")).toBe("47");
    expect(svg.querySelector("g")!.querySelectorAll("path")).toHaveLength(2);
    expect(svg.querySelector("g > circle")).toBeNull();
  });

  it("the monogram of abc", () => {
    const { container } = render(<MonogramAvatar id="abc" size={16} />);
    expect(container.querySelector("g")!.getAttribute("transform")).toBe("rotate(-270 64 64)");
    expect([...container.querySelectorAll("g path")].map((p) => p.getAttribute("d"))).toEqual([
      "M25 65V46C25 33 33 25 46 25H62",
      "M103 63V82C103 95 95 103 82 103H66",
    ]);
    expect(container.querySelector("circle")!.getAttribute("cx")).toBe("103");
    expect(container.querySelector("text")!.getAttribute("font-size")).toBe("39");
  });
});

describe("ProviderLogo", () => {
  it.each([
    ["zai", 3, { fill: "currentColor", "fill-rule": "evenodd", stroke: null }, null],
    ["ibmbob", 5, { fill: "currentColor", "fill-rule": "nonzero", stroke: null }, null],
    ["commandcode", 1, { fill: "none", "fill-rule": null, stroke: "currentColor", "stroke-width": "9" }, null],
    ["kimi", 1, { fill: "currentColor", "fill-rule": "evenodd" }, "translate(0 -0.56)"],
  ])("%s draws %d paths alike", (id, paths, paint, transform) => {
    const { container } = render(<ProviderLogo id={id} size={14} />);
    const svg = container.querySelector("svg")!;
    expect(svg.getAttribute("viewBox")).toBe(providerLogoTable[id]!.viewBox);
    expect(svg.getAttribute("width")).toBe("14");
    const drawn = [...svg.querySelectorAll("path")];
    expect(drawn).toHaveLength(paths);
    for (const p of drawn) {
      for (const [attr, value] of Object.entries(paint)) expect(p.getAttribute(attr)).toBe(value);
      expect(p.getAttribute("transform")).toBe(transform);
    }
  });

  it("falls back to the monogram", () => {
    const { container } = render(<ProviderLogo id="openrouter" size={15} />);
    expect(container.querySelector("text")!.textContent).toBe("OP");
  });
});

describe("icons", () => {
  const components = Object.entries(icons).filter(([name]) => name.endsWith("Icon") && name !== "Icon");

  it("has the family of 32", () => {
    expect(components).toHaveLength(32);
  });

  it.each(components)("%s draws on the 16 grid in the current colour, hidden from assistive technology", (_, Component) => {
    const Draw = Component as (p: icons.IconProps) => React.JSX.Element;
    const { container } = render(<Draw className="x" />);
    const svg = container.querySelector("svg")!;
    expect([svg.getAttribute("viewBox"), svg.getAttribute("width"), svg.getAttribute("stroke"), svg.getAttribute("aria-hidden")])
      .toEqual(["0 0 16 16", "12", "currentColor", "true"]);
    expect(svg.getAttribute("class")).toBe("x");
    expect(svg.children.length).toBeGreaterThan(0);
  });

  it("passes size and overrides through", () => {
    const { container } = render(<icons.CheckIcon size={20} strokeWidth="2" />);
    const svg = container.querySelector("svg")!;
    expect([svg.getAttribute("width"), svg.getAttribute("height"), svg.getAttribute("stroke-width")]).toEqual(["20", "20", "2"]);
  });

  it.each([
    [icons.FlameIcon, false, "none"],
    [icons.FlameIcon, true, "currentColor"],
    [icons.WarningIcon, true, "currentColor"],
    [icons.WarningIcon, false, "none"],
  ] as const)("%o filled=%s fills with %s", (Component, filled, fill) => {
    const { container } = render(<Component filled={filled} />);
    const first = container.querySelector("path")!;
    expect(first.getAttribute("fill") ?? container.querySelector("svg")!.getAttribute("fill")).toBe(fill);
  });
});
