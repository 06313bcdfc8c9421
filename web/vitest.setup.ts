import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { removeMockNative } from "./foundation/testing/mockNative";

afterEach(() => {
  cleanup();
  removeMockNative();
  // Each test is a new window: nothing a page kept for its own reload carries over.
  window.sessionStorage.clear();
});
