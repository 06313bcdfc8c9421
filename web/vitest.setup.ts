import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { removeMockNative } from "./foundation/testing/mockNative";

afterEach(() => {
  cleanup();
  removeMockNative();
});
