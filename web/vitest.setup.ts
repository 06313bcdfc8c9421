import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { removeBridge } from "./foundation/fakeBridge";

afterEach(() => {
  cleanup();
  removeBridge();
});
