// The footer's catalog texts in the language the native side serves: the real Chinese catalog.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import zhHans from "../../../src/i18n/catalogs/zh-Hans.json";
import { defaultCurrency } from "../../foundation/format";
import { loadCatalog } from "../../foundation/i18n";
import { installMockNative, removeMockNative } from "../../foundation/testing/mockNative";
import { Footer } from "./Footer";

afterEach(async () => {
  cleanup();
  removeMockNative();
});

it("shows Open Full Report and the tray item of the More menu in the catalog's language", async () => {
  installMockNative({ handlers: { i18n_catalog: () => zhHans } });
  const noop = () => {};
  render(
    <Footer currency={defaultCurrency} onCurrency={noop} loading={false} onRefresh={noop} onExport={noop} onOpenReport={noop}
      onToggleTheme={noop} onQuit={noop} theme="light" trayBadge={false} onToggleTrayBadge={noop} onOpenSettings={noop} footnote={null} />,
  );
  await act(() => loadCatalog());
  const report = await screen.findByRole("button", { name: zhHans["Open Full Report"] });
  expect(report.textContent).toBe(zhHans["Open Full Report"]);
  fireEvent.click(screen.getByRole("button", { name: "More" }));
  expect(screen.getByRole("menuitem", { name: zhHans["Show today's cost in tray"] })).toBeTruthy();
  expect(document.body.textContent).not.toMatch(/Open Full Report|Show today's cost in tray/);
});
