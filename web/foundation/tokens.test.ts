// The style sheet's head, read as text: one set of tokens, each theme-dependent one holding its
// light and its dark value.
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

/** The value a token takes under one scheme: light-dark(a, b) picks a side, anything else holds for both. */
function under(value: string | undefined, scheme: "light" | "dark"): string | undefined {
  if (value === undefined) return undefined;
  return value.replace(/light-dark\(((?:[^(),]|\([^)]*\))+),\s*((?:[^(),]|\([^)]*\))+)\)/g, (_, light: string, dark: string) =>
    (scheme === "light" ? light : dark).trim(),
  );
}

const tokens = declarations(ruleBody(/^:root \{/m));

describe("design tokens", () => {
  it("are declared once: no rule but the head sets a token", () => {
    const declaring = [...css.matchAll(/([^{}]+)\{([^{}]*)\}/g)]
      .filter(([, , body]) => /--[\w-]+\s*:/.test(body!))
      .map(([, selector]) => selector!.replace(/\/\*[\s\S]*?\*\//g, "").trim());
    expect(declaring).toEqual([":root"]);
  });

  it("follow the system's scheme unless the page asks for light or dark", () => {
    expect(tokens.get("color-scheme")).toBe("light dark");
    expect(declarations(ruleBody(/^:root\[data-theme="light"\]/m)).get("color-scheme")).toBe("light");
    expect(declarations(ruleBody(/^:root\[data-theme="dark"\]/m)).get("color-scheme")).toBe("dark");
  });

  it("keep theme-independent tokens out of light-dark", () => {
    for (const name of ["--brand-accent", "--font-sans", "--gutter", "--ease-ui"]) {
      expect(tokens.get(name)).toBeDefined();
      expect(tokens.get(name)).not.toContain("light-dark");
    }
  });

  it("defaults the accent tokens to ember", () => {
    const ember = accentPalette[0]!;
    expect(["--brand-accent", "--brand-accent-dark", "--ember-deep", "--ember-glow"].map((t) => tokens.get(t)?.toUpperCase()))
      .toEqual([ember.base, ember.light, ember.deep, ember.glow]);
  });

  it.each([
    ["--fill-50", "rgba(0, 0, 0, 0.45)", "rgba(255, 255, 255, 0.45)"],
    ["--tooltip-bg", "#1c1816", "#faf7f3"],
    ["--icon-contrast", "#ffffff", "#1c1816"],
    ["--sev-danger-tip", "#ff453a", "#c83f2c"],
    ["--danger", "#c83f2c", "#ec7360"],
    ["--menu-shadow", "0 8px 28px rgba(0, 0, 0, 0.18), 0 1px 3px rgba(0, 0, 0, 0.1)",
      "0 8px 28px rgba(0, 0, 0, 0.5), 0 1px 3px rgba(0, 0, 0, 0.3)"],
  ])("%s is %s light and %s dark", (token, lightValue, darkValue) => {
    expect(under(tokens.get(token), "light")).toBe(lightValue);
    expect(under(tokens.get(token), "dark")).toBe(darkValue);
  });
});
