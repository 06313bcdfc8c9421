// The style sheet's head, read as text: the dark set is written twice and must not drift.
import css from "./base.css?raw";
import { describe, expect, it } from "vitest";
import { accentPalette } from "./accents";

function declarations(block: string): Map<string, string> {
  const out = new Map<string, string>();
  for (const m of block.matchAll(/(--[\w-]+|color-scheme)\s*:\s*([^;]+);/g)) out.set(m[1]!, m[2]!.trim());
  return out;
}

function ruleBody(selectorPattern: RegExp): string {
  const start = css.search(selectorPattern);
  expect(start).toBeGreaterThanOrEqual(0);
  const open = css.indexOf("{", start);
  return css.slice(open + 1, css.indexOf("}", open));
}

const light = declarations(ruleBody(/^:root \{/m));
const darkBySystem = declarations(ruleBody(/:root:not\(\[data-theme="light"\]\)/));
const darkByPage = declarations(ruleBody(/^:root\[data-theme="dark"\]/m));

describe("design tokens", () => {
  it("the two dark rules set the same values", () => {
    expect([...darkBySystem]).toEqual([...darkByPage]);
  });

  it("only the dark rules turn the colour scheme dark", () => {
    expect(light.has("color-scheme")).toBe(false);
    expect(darkByPage.get("color-scheme")).toBe("dark");
  });

  it("every dark token has a light value, and theme-independent tokens stay out of the dark set", () => {
    for (const name of darkByPage.keys()) if (name !== "color-scheme") expect(light.has(name)).toBe(true);
    for (const name of ["--brand-accent", "--danger", "--font-sans", "--gutter", "--ease-ui"]) {
      expect(darkByPage.has(name)).toBe(false);
    }
  });

  it("defaults the accent tokens to ember", () => {
    const ember = accentPalette[0]!;
    expect(["--brand-accent", "--brand-accent-dark", "--ember-deep", "--ember-glow"].map((t) => light.get(t)?.toUpperCase()))
      .toEqual([ember.base, ember.light, ember.deep, ember.glow]);
  });

  it.each([
    ["--fill-50", "rgba(0, 0, 0, 0.45)", "rgba(255, 255, 255, 0.45)"],
    ["--tooltip-bg", "#1c1816", "#faf7f3"],
    ["--icon-contrast", "#ffffff", "#1c1816"],
    ["--sev-danger-tip", "#ff453a", "#c83f2c"],
  ])("%s is %s light and %s dark", (token, lightValue, darkValue) => {
    expect(light.get(token)).toBe(lightValue);
    expect(darkByPage.get(token)).toBe(darkValue);
  });
});
