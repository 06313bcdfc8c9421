import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { accentById, accentPalette, applyAccent, defaultAccent, storedAccent } from "./accents";
import { applyTheme, readStored, storedTheme, writeStored } from "./storage";

beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
});

afterEach(() => vi.restoreAllMocks());

describe("storage guards", () => {
  it("reads, writes and removes under the prefixed key", () => {
    writeStored("insight", "plan");
    expect(localStorage.getItem("tallyfox.insight")).toBe("plan");
    expect(readStored("insight")).toBe("plan");
    writeStored("insight", null);
    expect(localStorage.getItem("tallyfox.insight")).toBeNull();
    expect(readStored("starNudgeDone")).toBeNull();
  });

  it.each([
    ["denied", () => { throw new DOMException("denied", "SecurityError"); }],
    ["full", () => { throw new DOMException("full", "QuotaExceededError"); }],
  ])("storage that is %s reads as empty and ignores writes", (_, fail) => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(fail);
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(fail);
    vi.spyOn(Storage.prototype, "removeItem").mockImplementation(fail);
    expect(readStored("accent")).toBeNull();
    expect(() => writeStored("accent", "blue")).not.toThrow();
    expect(() => applyTheme("dark")).not.toThrow();
    expect(storedAccent()).toBe(defaultAccent);
    expect(storedTheme()).toBeNull();
  });

  it("treats a missing local storage like a denied one", () => {
    vi.spyOn(window, "localStorage", "get").mockImplementation(() => {
      throw new DOMException("no storage", "SecurityError");
    });
    expect(readStored("theme")).toBeNull();
    expect(() => writeStored("theme", "dark")).not.toThrow();
  });
});

describe("theme", () => {
  it.each([
    ["dark", "dark", "dark"],
    ["light", "light", "light"],
    [null, null, null],
  ] as const)("applyTheme(%s) sets the attribute %s and stores %s", (theme, attribute, stored) => {
    localStorage.setItem("tallyfox.theme", "dark");
    applyTheme(theme);
    expect(document.documentElement.getAttribute("data-theme")).toBe(attribute);
    expect(localStorage.getItem("tallyfox.theme")).toBe(stored);
  });

  it.each([
    ["dark", "dark"],
    ["light", "light"],
    ["system", null],
    ["Dark", null],
    [null, null],
  ])("a stored theme %s boots as %s", (stored, theme) => {
    if (stored) localStorage.setItem("tallyfox.theme", stored);
    expect(storedTheme()).toBe(theme);
  });
});

describe("accents", () => {
  it("lists nine accents, ember first, colours as # and six upper-case hex digits", () => {
    expect(accentPalette.map((a) => a.id)).toEqual([
      "ember", "blue", "purple", "pink", "red", "orange", "yellow", "green", "graphite",
    ]);
    expect(defaultAccent.id).toBe("ember");
    for (const a of accentPalette) for (const c of [a.base, a.light, a.deep, a.glow]) expect(c).toMatch(/^#[0-9A-F]{6}$/);
  });

  it.each([
    ["green", "green"],
    ["graphite", "graphite"],
    ["teal", "ember"],
    ["", "ember"],
    ["Blue", "ember"],
    [null, "ember"],
    [undefined, "ember"],
  ])("accentById(%s) is %s", (id, found) => {
    expect(accentById(id).id).toBe(found);
  });

  it("applyAccent sets the four inline properties and stores the id", () => {
    applyAccent(accentById("purple"));
    const style = document.documentElement.style;
    expect(["--brand-accent", "--brand-accent-dark", "--ember-deep", "--ember-glow"].map((p) => style.getPropertyValue(p)))
      .toEqual(["#BF5AF2", "#DA8FF7", "#7C38A8", "#E0B8FA"]);
    expect(localStorage.getItem("tallyfox.accent")).toBe("purple");
  });
});
