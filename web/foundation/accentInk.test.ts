// Text on the accent fills, judged on the style sheets the views load and the variables
// applyAccent sets: every accent, both themes, at least 4.5:1 (WCAG relative luminance).
import { afterEach, describe, expect, it } from "vitest";
import { accentPalette, applyAccent } from "./accents";

const sheets = import.meta.glob(["./*.css", "../popover/**/*.css", "../settings/**/*.css", "../dock/**/*.css"], {
  query: "?raw",
  import: "default",
  eager: true,
}) as Record<string, string>;

type Scheme = "light" | "dark";
type Rgba = [number, number, number, number];

interface Rule {
  sheet: string;
  selectors: string[];
  decls: Map<string, string>;
}

function rulesOf(sheet: string, css: string): Rule[] {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, "");
  return [...text.matchAll(/([^{}]+)\{([^{}]*)\}/g)].map(([, selector, body]) => {
    const decls = new Map<string, string>();
    for (const m of body!.matchAll(/([\w-]+)\s*:\s*([^;]+);?/g)) decls.set(m[1]!, m[2]!.trim());
    return { sheet, selectors: selector!.split(",").map((s) => s.trim()), decls };
  });
}

const rules = Object.entries(sheets).flatMap(([name, css]) => rulesOf(name, css));
const rootTokens = rules.find((r) => r.sheet.endsWith("base.css") && r.selectors[0] === ":root")!.decls;

/** Splits at top-level commas. */
function args(text: string): string[] {
  const out: string[] = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    if (text[i] === "(") depth++;
    else if (text[i] === ")") depth--;
    else if (text[i] === "," && depth === 0) {
      out.push(text.slice(start, i).trim());
      start = i + 1;
    }
  }
  out.push(text.slice(start).trim());
  return out;
}

function inner(value: string, fn: string): string | null {
  if (!value.startsWith(`${fn}(`) || !value.endsWith(")")) return null;
  return value.slice(fn.length + 1, -1);
}

/** A colour value as the page would resolve it: the variables applyAccent set first, then the head's tokens. */
function resolve(value: string, scheme: Scheme): Rgba {
  value = value.trim();
  const variable = inner(value, "var");
  if (variable !== null) {
    const name = args(variable)[0]!;
    const set = document.documentElement.style.getPropertyValue(name);
    const token = set !== "" ? set : rootTokens.get(name);
    if (token === undefined) throw new Error(`unknown token ${name}`);
    return resolve(token, scheme);
  }
  const pair = inner(value, "light-dark");
  if (pair !== null) {
    const [light, dark] = args(pair);
    return resolve(scheme === "light" ? light! : dark!, scheme);
  }
  const mix = inner(value, "color-mix");
  if (mix !== null) {
    const [space, a, b] = args(mix);
    expect(space).toBe("in srgb");
    expect(b).toBe("transparent");
    const m = /^(.*)\s+([\d.]+)%$/.exec(a!)!;
    const [r, g, bl, alpha] = resolve(m[1]!, scheme);
    return [r, g, bl, (alpha * Number(m[2])) / 100];
  }
  const rgba = inner(value, "rgba") ?? inner(value, "rgb");
  if (rgba !== null) {
    const [r, g, b, a = "1"] = args(rgba).map((x) => x.trim());
    return [Number(r), Number(g), Number(b), Number(a)];
  }
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(value);
  if (hex) {
    const h = hex[1]!.length === 3 ? [...hex[1]!].map((c) => c + c).join("") : hex[1]!;
    return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)).concat(1) as Rgba;
  }
  throw new Error(`cannot resolve ${value}`);
}

function over([r, g, b, a]: Rgba, [br, bg, bb]: Rgba): Rgba {
  return [r * a + br * (1 - a), g * a + bg * (1 - a), b * a + bb * (1 - a), 1];
}

function luminance([r, g, b]: Rgba): number {
  const lin = (c: number) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function contrast(ink: Rgba, ground: Rgba): number {
  const fg = luminance(over(ink, ground));
  const bg = luminance(ground);
  return (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05);
}

const accentFill = /var\(--brand-accent(?:-dark)?\)/g;

/** The rules that paint an accent under their box: the accent variables in their background. */
const fillRules = rules
  .map((r) => ({ rule: r, fills: [...(r.decls.get("background") ?? r.decls.get("background-color") ?? "").matchAll(accentFill)].map((m) => m[0]) }))
  // A fill clipped to the glyphs is the text's own colour, not a ground under it; a faint tint
  // (color-mix) leaves the ground the page's own.
  .filter((f) => f.fills.length > 0 && f.rule.decls.get("background-clip") !== "text" && !/color-mix/.test(f.rule.decls.get("background") ?? ""));

/** Text on a fill: the fill rule's own colour, and that of any rule narrowing the same selector. */
function textOn(fill: (typeof fillRules)[number]): Array<{ selector: string; color: string }> {
  const out: Array<{ selector: string; color: string }> = [];
  for (const selector of fill.rule.selectors) {
    const base = selector.replace(/:hover$/, "");
    for (const r of rules) {
      const color = r.decls.get("color");
      if (color === undefined || r.sheet !== fill.rule.sheet) continue;
      for (const s of r.selectors) {
        const isSelf = r === fill.rule;
        // A compound on the same element (".x.y", ".x:hover"), not a descendant (".x .y").
        const narrows = s.startsWith(base) && /^[.:[]/.test(s.slice(base.length));
        if (isSelf || (narrows && !r.decls.has("background") && s !== selector)) out.push({ selector: s, color });
      }
    }
  }
  return out;
}

afterEach(() => {
  document.documentElement.removeAttribute("style");
});

describe("text on the accent fills", () => {
  it("is drawn with a colour of its own on every fill that carries text", () => {
    const carrying = new Set(fillRules.flatMap((f) => (textOn(f).length > 0 ? f.rule.selectors : [])));
    for (const selector of [".ptab-active", ".pill-active", ".btn-prominent", ".stg-root .btn-prominent", ".stg-row-btn-active", ".dp-on", ".drop-item:hover:not(:disabled)", ".stg-chip-general"])
      expect(carrying, selector).toContain(selector);
  });

  // No accent: the style sheet's defaults, before the page applies the stored one.
  const cases = [null, ...accentPalette].flatMap((accent) =>
    (["light", "dark"] as const).map((scheme) => ({ name: accent?.label ?? "the default", accent, scheme })),
  );
  it.each(cases)("reads at 4.5:1 or better: $name accent, $scheme theme", ({ accent, scheme }) => {
    if (accent) applyAccent(accent);
    let checked = 0;
    for (const fill of fillRules) {
      for (const { selector, color } of textOn(fill)) {
        for (const ground of fill.fills) {
          const ratio = contrast(resolve(color, scheme), resolve(ground, scheme));
          expect(ratio, `${selector} (${color}) on ${ground}`).toBeGreaterThanOrEqual(4.5);
          checked++;
        }
      }
    }
    expect(checked).toBeGreaterThanOrEqual(10);
  });
});

describe("the About tagline", () => {
  it.each(["light", "dark"] as const)("reads at 4.5:1 or better on the settings window in the %s theme", (scheme) => {
    const tagline = rules.find((r) => r.selectors.includes(".stg-hero-tagline"))!.decls.get("color")!;
    const ground = rules.find((r) => r.selectors.includes(".stg-root") && r.decls.has("background"))!.decls.get("background")!;
    expect(contrast(resolve(tagline, scheme), resolve(ground, scheme))).toBeGreaterThanOrEqual(4.5);
  });
});

describe("text in the accent on the page's own grounds", () => {
  const accentColour = /var\(--(?:brand-accent|ember-|accent-ink)/;
  const fills = new Set(fillRules.map((f) => f.rule));
  // Rules that draw text in an accent colour over the page rather than over an accent fill; a
  // gradient clipped to the glyphs draws in each of its colours.
  const pageText = rules.flatMap((r) => {
    if (fills.has(r)) return [];
    const clipped = r.decls.get("background-clip") === "text";
    const source = clipped ? (r.decls.get("background") ?? "") : (r.decls.get("color") ?? "");
    if (!accentColour.test(source)) return [];
    const inks = clipped ? [...source.matchAll(/var\([^()]*\)/g)].map((m) => m[0]) : [source];
    const size = Number(/(\d+(?:\.\d+)?)px/.exec(r.decls.get("font-size") ?? r.decls.get("font") ?? "")?.[1] ?? 0);
    return [{ selector: r.selectors.join(", "), inks, minimum: size >= 24 ? 3 : 4.5 }];
  });

  it("is found where the views draw it", () => {
    const selectors = pageText.map((t) => t.selector);
    for (const s of [".hero-amount", ".ins-big", ".accent-ink", ".link-button", ".consent-link", ".plan-tier"])
      expect(selectors, s).toContain(s);
  });

  const cases = accentPalette.flatMap((accent) => (["light", "dark"] as const).map((scheme) => ({ accent, scheme })));
  it.each(cases)("reads on the popover, the settings window and a card: $accent.label, $scheme theme", ({ accent, scheme }) => {
    applyAccent(accent);
    const surfaces = ["var(--surface)", "var(--surface-window)"].map((s) => resolve(s, scheme));
    const grounds = surfaces.flatMap((s) => [s, over(resolve("var(--fill-06)", scheme), s)]);
    for (const { selector, inks, minimum } of pageText)
      for (const ink of inks)
        for (const ground of grounds)
          expect(contrast(resolve(ink, scheme), ground), `${selector} (${ink})`).toBeGreaterThanOrEqual(minimum);
  });
});

describe("the About chip", () => {
  it.each(["light", "dark"] as const)("reads at 4.5:1 or better over its whole gradient in the %s theme", (scheme) => {
    const ink = rules.find((r) => r.selectors.includes(".stg-chip") && r.decls.has("color"))!.decls.get("color")!;
    const ground = rules.find((r) => r.selectors.includes(".stg-chip-about"))!.decls.get("background")!;
    const stops = [...ground.matchAll(/#[0-9a-f]{6}/gi)].map((m) => m[0]);
    expect(stops).toHaveLength(2);
    for (const stop of stops) expect(contrast(resolve(ink, scheme), resolve(stop, scheme)), stop).toBeGreaterThanOrEqual(4.5);
  });
});
