import { readStored, writeStored } from "./storage";

export interface Accent {
  id: string;
  label: string;
  base: string;
  light: string;
  deep: string;
  glow: string;
}

export const accentPalette: readonly Accent[] = [
  { id: "ember", label: "Ember", base: "#C9521D", light: "#E8774A", deep: "#8B3E13", glow: "#F0A070" },
  { id: "blue", label: "Blue", base: "#0A84FF", light: "#409CFF", deep: "#0652B3", glow: "#80C0FF" },
  { id: "purple", label: "Purple", base: "#BF5AF2", light: "#DA8FF7", deep: "#7C38A8", glow: "#E0B8FA" },
  { id: "pink", label: "Pink", base: "#FF375F", light: "#FF6E8C", deep: "#B32642", glow: "#FF99B0" },
  { id: "red", label: "Red", base: "#FF453A", light: "#FF6E63", deep: "#B33028", glow: "#FF9990" },
  { id: "orange", label: "Orange", base: "#FF9F0A", light: "#FFBD4A", deep: "#B36F06", glow: "#FFD080" },
  { id: "yellow", label: "Yellow", base: "#FFD60A", light: "#FFE04A", deep: "#B39606", glow: "#FFEA80" },
  { id: "green", label: "Green", base: "#30D158", light: "#5AE078", deep: "#20923D", glow: "#80F098" },
  { id: "graphite", label: "Graphite", base: "#98989D", light: "#AEAEB2", deep: "#5E5E62", glow: "#C8C8CC" },
];

export const defaultAccent: Accent = accentPalette[0]!;

export function accentById(id: string | null | undefined): Accent {
  return accentPalette.find((a) => a.id === id) ?? defaultAccent;
}

export function storedAccent(): Accent {
  return accentById(readStored("accent"));
}

// Text on an accent fill: white where it stays readable (4.5:1, the WCAG floor for body text),
// otherwise black. Several accents are bright enough that white on them cannot be read.
const minimumContrast = 4.5;
const lightInk = "#ffffff";
const darkInk = "#000000";

function channel(hex: string, at: number): number {
  const c = parseInt(hex.slice(at, at + 2), 16) / 255;
  return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
}

function luminance(hex: string): number {
  return 0.2126 * channel(hex, 1) + 0.7152 * channel(hex, 3) + 0.0722 * channel(hex, 5);
}

function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
  return (hi + 0.05) / (lo + 0.05);
}

/** The ink for text on every one of `fills` (#rrggbb): one ink, since a gradient runs under it. */
export function inkOn(...fills: string[]): string {
  const worst = (ink: string) => Math.min(...fills.map((f) => contrast(ink, f)));
  if (worst(lightInk) >= minimumContrast) return lightInk;
  return worst(darkInk) >= worst(lightInk) ? darkInk : lightInk;
}

// Text drawn in the accent on the page's own grounds: the accent itself where it reads, else a
// shade of it, darker on the light theme and lighter on the dark one, just enough to reach the
// floor on every ground such text sits on. Large text (the hero amount) needs 3:1 only.
const largeContrast = 3;

interface Theme {
  toward: string;
  surfaces: string[];
}

const themes: Record<"light" | "dark", Theme> = {
  // The popover's and the settings window's grounds, and both under the faint --fill-06 of a card.
  light: { toward: "#000000", surfaces: ["#faf7f3", "#ffffff", "#ebe8e4", "#f0f0f0"] },
  dark: { toward: "#ffffff", surfaces: ["#1c1816", "#2a2320", "#2a2624", "#37302d"] },
};

function hexOf(rgb: number[]): string {
  return `#${rgb.map((v) => Math.round(v).toString(16).padStart(2, "0")).join("")}`;
}

/** `a` moved `t` (0..1) of the way to `b` in sRGB, as color-mix(in srgb) draws it. */
function mix(a: string, b: string, t: number): string {
  return hexOf([1, 3, 5].map((at) => {
    const x = parseInt(a.slice(at, at + 2), 16);
    const y = parseInt(b.slice(at, at + 2), 16);
    return x + (y - x) * t;
  }));
}

/** The shade of `colour` (#rrggbb) for text in the accent on `theme`'s grounds. */
export function accentInk(colour: string, base: string, theme: "light" | "dark", minimum = minimumContrast): string {
  const { toward, surfaces } = themes[theme];
  // Tinted grounds too: the faint accent washes (up to 14 %) under accent-coloured labels.
  const grounds = surfaces.flatMap((s) => [s, mix(s, base, 0.14)]);
  // A little over the floor, so the engine's rounding of the mixed colours cannot take it under.
  const floor = minimum + 0.1;
  for (let step = 0; step <= 50; step++) {
    const shade = mix(colour, toward, step / 50);
    if (Math.min(...grounds.map((g) => contrast(shade, g))) >= floor) return shade;
  }
  return toward;
}

export function applyAccent(accent: Accent): void {
  const style = document.documentElement.style;
  const ink = (colour: string, minimum?: number) =>
    `light-dark(${accentInk(colour, accent.base, "light", minimum)}, ${accentInk(colour, accent.base, "dark", minimum)})`;
  style.setProperty("--accent-ink", ink(accent.base));
  style.setProperty("--accent-ink-large", ink(accent.base, largeContrast));
  style.setProperty("--accent-ink-large-deep", ink(accent.deep, largeContrast));
  style.setProperty("--brand-accent", accent.base);
  style.setProperty("--brand-accent-dark", accent.light);
  style.setProperty("--on-accent", inkOn(accent.base));
  style.setProperty("--on-accent-dark", inkOn(accent.light));
  style.setProperty("--on-accent-both", inkOn(accent.base, accent.light));
  style.setProperty("--ember-deep", accent.deep);
  style.setProperty("--ember-glow", accent.glow);
  writeStored("accent", accent.id);
}
