import { afterEach, describe, expect, it, vi } from "vitest";
import { keepSelection, keptSelection } from "./keptSelection";
import { initialSelection, type Selection } from "./queries";

const picked: Selection = {
  period: "custom",
  pickedDays: ["2030-03-14", "2030-03-15"],
  scope: "local",
  claudeConfigSourceId: "work",
  provider: "claude",
};

describe("keptSelection", () => {
  afterEach(() => vi.restoreAllMocks());

  it("gives back the selection kept before the page was loaded again", () => {
    keepSelection(picked);
    expect(keptSelection()).toEqual(picked);
  });

  it.each([
    ["nothing kept", null],
    ["not JSON", "{"],
    ["not an object", JSON.stringify("today")],
    ["an empty period", JSON.stringify({ ...picked, period: "" })],
    ["days that are not texts", JSON.stringify({ ...picked, pickedDays: [1] })],
    ["a config that is neither text nor null", JSON.stringify({ ...picked, claudeConfigSourceId: 3 })],
    ["no provider", JSON.stringify({ ...picked, provider: undefined })],
  ])("opens on the first selection with %s", (_, text) => {
    if (text !== null) window.sessionStorage.setItem("tallyfox.kept.popoverSelection", text);
    expect(keptSelection()).toEqual(initialSelection);
  });

  it("opens on the first selection and keeps nothing when storage throws", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(() => keepSelection(picked)).not.toThrow();
    expect(keptSelection()).toEqual(initialSelection);
  });
});
