import { describe, expect, it } from "vitest";
import { installedStack, splitStack } from "./faces";

describe("the font stacks narrowed to the machine's faces", () => {
  const han = new Set(['"WenQuanYi Micro Hei"', '"Noto Sans CJK SC"']);
  const stack = splitStack(
    '"Segoe UI", -apple-system, "Noto Sans", "DejaVu Sans", "WenQuanYi Micro Hei", "Noto Sans CJK SC", system-ui, sans-serif',
  );

  it.each([
    // Noto CJK under a Chinese locale: only DejaVu answers as itself.
    [["\"DejaVu Sans\""], ['"DejaVu Sans"', '"WenQuanYi Micro Hei"', '"Noto Sans CJK SC"', "system-ui", "sans-serif"]],
    // English on a desktop with Noto Sans: its first Latin face stays first.
    [["-apple-system", '"Noto Sans"', '"DejaVu Sans"'],
      ['-apple-system', '"Noto Sans"', '"DejaVu Sans"', '"WenQuanYi Micro Hei"', '"Noto Sans CJK SC"', "system-ui", "sans-serif"]],
    // No Latin face at all: the Han faces and the generics still stand.
    [[], ['"WenQuanYi Micro Hei"', '"Noto Sans CJK SC"', "system-ui", "sans-serif"]],
  ])("keeps the installed %j in order, with the Han faces and the generics", (installed, kept) => {
    expect(installedStack(stack, han, (family) => installed.includes(family))).toEqual(kept);
  });

  it("reads a font-family value as its families, commas in quotes kept", () => {
    expect(splitStack(` "A, B" ,'C',D  E, monospace`)).toEqual(['"A, B"', "'C'", "D  E", "monospace"]);
    expect(splitStack("")).toEqual([]);
  });
});
