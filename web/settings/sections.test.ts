import { describe, expect, it } from "vitest";
import { effectiveSection, fallbackProviders, matchesSearch, parseSectionText, titleWord, windowTitle } from "./sections";

describe("section texts", () => {
  it.each([
    ["general#dock", "general", "dock", "general", "General"],
    ["about#check", "about", "check", "about", "About"],
    ["codex", "codex", null, "codex", "Codex"],
    ["#dock", "general", "dock", "general", "General"],
    ["nosuch", "nosuch", null, "general", "Settings"],
    ["about#check#x", "about", "check", "about", "About"],
    ["__proto__", "__proto__", null, "general", "Settings"],
  ])("%j -> section %j, anchor %j, shows %j titled %j", (text, section, anchor, shown, word) => {
    expect(parseSectionText(text)).toEqual({ section, anchor });
    expect(effectiveSection(section, fallbackProviders)).toBe(shown);
    expect(titleWord(section, fallbackProviders)).toBe(word);
  });

  it.each([[""], [null], [42]])("%j changes nothing", (text) => {
    expect(parseSectionText(text)).toBeNull();
  });

  it("titles the window with the word", () => {
    expect(["General", "About", "Codex", "Settings"].map(windowTitle)).toEqual([
      "General - TallyFox",
      "About - TallyFox",
      "Codex - TallyFox",
      "Settings - TallyFox",
    ]);
  });

  it("searches names in any case, trimmed", () => {
    expect(fallbackProviders.filter((p) => matchesSearch(p.name, " CO ")).map((p) => p.id)).toEqual([
      "codex",
      "copilot",
      "commandcode",
    ]);
    expect(fallbackProviders.filter((p) => matchesSearch(p.name, ""))).toHaveLength(12);
  });
});
