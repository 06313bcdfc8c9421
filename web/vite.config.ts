import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The native shell embeds exactly three files (the page, one script, one style sheet) and allows
// no inline script, so the build must never split chunks, emit side assets or inject a preload shim.
export default defineConfig({
  plugins: [react()],
  publicDir: false,
  server: {
    host: "127.0.0.1",
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    modulePreload: { polyfill: false },
    // Fonts and images travel inside the script or style sheet as data: URLs.
    assetsInlineLimit: () => true,
    rolldownOptions: {
      output: { codeSplitting: false },
    },
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./vitest.setup.ts"],
    // A zone with daylight saving, so the date tests cross the changes.
    env: { TZ: "Europe/Berlin" },
    // The token and contrast tests read the style sheets as text (base.css also as a style sheet).
    css: { include: [/foundation\/base\.css/, /\.css\?raw$/] },
    // The suite shares the machine with the native tests and the end-to-end apps; on a machine
    // with every core taken a view test has needed more than 20 s.
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});
