// The font stacks narrowed to the faces this machine has. WebKit takes fontconfig's answer for a
// family it lacks when the answer is a strong alias, and with Noto CJK under a Chinese locale every
// missing family is one for Noto Sans CJK: a missing Latin name ahead of the installed one would draw
// all Latin text (and its middle dots and spaces) in the Han face, whose taller ink the clipped
// one-line labels cut. So a name ahead of the Han faces stays only when it draws as itself.

const STACKS = ["--font-sans", "--font-display", "--font-mono"];
const HAN = ["--font-han", "--font-han-mono"];
const GENERIC = new Set(["serif", "sans-serif", "monospace", "cursive", "fantasy", "system-ui", "ui-sans-serif",
  "ui-serif", "ui-monospace", "ui-rounded"]);
// A family no machine has: whatever answers it is what answers any missing one.
const ABSENT = '"TallyFox Absent Face"';
const PROBE = "Weekly · Opus 45%  Max 5x gyp WMil 0123";

/** The families of a font-family value, as written (quotes kept). */
export function splitStack(value: string): string[] {
  const out: string[] = [];
  let part = "";
  let quote = "";
  for (const c of value) {
    if (quote) {
      if (c === quote) quote = "";
    } else if (c === '"' || c === "'") {
      quote = c;
    } else if (c === ",") {
      if (part.trim()) out.push(part.trim());
      part = "";
      continue;
    }
    part += c;
  }
  if (part.trim()) out.push(part.trim());
  return out;
}

/** `stack` without the families the machine lacks; generic families and the Han faces stay (a
 *  missing Han name answered by another Han face only ever draws Han text). */
export function installedStack(stack: string[], han: ReadonlySet<string>, installed: (family: string) => boolean): string[] {
  return stack.filter((family) => GENERIC.has(family.toLowerCase()) || han.has(family) || installed(family));
}

/** Sets the stacks on `root` to the faces that draw Latin text as themselves: neither what a
 *  missing family draws nor a Han face. */
export function keepInstalledFaces(root: HTMLElement): void {
  if (narrowStacks(root)) return;
  // The page's script may run before its style sheet has loaded: the stacks are read once it has.
  window.addEventListener("load", () => narrowStacks(root), { once: true });
}

/** Narrows the stacks the style sheet gives `root`; false while it gives none. */
function narrowStacks(root: HTMLElement): boolean {
  const style = getComputedStyle(root);
  if (!STACKS.some((token) => style.getPropertyValue(token).trim())) return false;
  const pen = document.createElement("canvas").getContext("2d");
  if (!pen) return true;
  const width = (family: string) => {
    pen.font = `16px ${family}, serif`;
    return pen.measureText(PROBE).width;
  };
  const han = new Set(HAN.flatMap((token) => splitStack(style.getPropertyValue(token))));
  // Latin drawn as a missing family or a Han face draws it (a missing monospaced name may be
  // answered by the monospaced Han face, not the one a missing name gets).
  const notOwn = new Set([ABSENT, ...han].map(width));
  for (const token of STACKS) {
    const stack = splitStack(style.getPropertyValue(token));
    if (!stack.length) continue;
    const kept = installedStack(stack, han, (family) => !notOwn.has(width(family)));
    root.style.setProperty(token, kept.join(", "));
  }
  return true;
}
