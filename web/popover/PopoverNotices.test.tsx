// The popover's notes to the user and the picked-days state, against the mock native half.
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { installMockNative, type MockNative } from "../foundation/testing/mockNative";
import { PayloadCache } from "../foundation/usageCache";
import { PopoverApp } from "./PopoverApp";
import { fullPayload } from "./testing/fixtures";

let mock: MockNative;

function renderApp() {
  const installed = installMockNative();
  mock = installed.mock;
  // The tool names what it counted ("All providers"), not the days it was asked for.
  mock.handle("fetch_payload", () => {
    const p = fullPayload();
    return { ...p, current: { ...p.current!, label: "All providers" } };
  });
  return render(<PopoverApp native={installed.page.native} cache={new PayloadCache()} />);
}

async function exportAs(item: "JSON" | "CSV (folder)") {
  fireEvent.click(screen.getByRole("button", { name: "Export" }));
  fireEvent.click(screen.getByRole("menuitem", { name: item }));
}

beforeEach(() => localStorage.clear());

describe("export", () => {
  it.each([
    [
      "revealed",
      { path: "/home/me/Downloads/tallyfox-2030-01-01-120000.json", displayPath: "~/Downloads/tallyfox-2030-01-01-120000.json", revealError: null },
      "Exported to ~/Downloads/tallyfox-2030-01-01-120000.json",
    ],
    [
      "written but no file manager",
      { path: "/home/me/Downloads/tallyfox-2030-01-01-120000", displayPath: "~/Downloads/tallyfox-2030-01-01-120000", revealError: "could not open the file manager" },
      "Exported to ~/Downloads/tallyfox-2030-01-01-120000. The file manager could not be opened to show it.",
    ],
  ])("%s: says where the export went, as a notice and never as an error", async (_, reply, text) => {
    renderApp();
    await screen.findByText("$14.50");
    mock.handle("export_usage", () => reply);
    await exportAs("JSON");
    const shown = await screen.findByText(text);
    expect(shown.closest(".toast")?.getAttribute("role")).toBe("status");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(document.body.textContent).not.toMatch(/Explorer/);
  });

  it("a failed export is an error toast with the native text", async () => {
    renderApp();
    await screen.findByText("$14.50");
    mock.fail("export_usage", "CLI exited with status 2");
    await exportAs("CSV (folder)");
    expect((await screen.findByRole("alert")).textContent).toContain("CLI exited with status 2");
    expect(screen.queryByText(/^Exported/)).toBeNull();
  });
});

describe("the toast", () => {
  it("sits in the page's flow above the footer, outside the content and every card", async () => {
    const { container } = renderApp();
    await screen.findByText("$14.50");
    mock.fail("export_usage", "could not write the export");
    await exportAs("JSON");
    const toast = (await screen.findByRole("alert")).closest(".toast") as HTMLElement;
    const main = container.querySelector("main.popover")!;
    // A direct child of the panel's column, right before the footer: the content gives up room
    // for it instead of lying under it.
    expect(toast.parentElement).toBe(main);
    expect(toast.nextElementSibling).toBe(container.querySelector("footer.footer"));
    expect(toast.closest(".main-wrap")).toBeNull();
    fireEvent.click(within(toast).getByRole("button", { name: "Dismiss" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });
});

describe("picked days", () => {
  it("mark the calendar button and name the days in the hero's caption", async () => {
    const { container } = renderApp();
    await screen.findByText("$14.50");
    const caption = () => container.querySelector(".hero-caption")!.textContent;
    expect(caption()).toMatch(/^Today · /);
    const button = screen.getByRole("button", { name: "Pick days" });
    expect(button.classList.contains("cal-active")).toBe(false);
    fireEvent.click(button);
    const picker = screen.getByRole("dialog", { name: "Pick days" });
    // Last month's days are all in the past, whatever today is.
    fireEvent.click(within(picker).getByRole("button", { name: "Previous month" }));
    const days = within(picker).getAllByRole("button").filter((b) => b.classList.contains("dp-day") && !b.classList.contains("dp-out"));
    fireEvent.click(days[0]!);
    fireEvent.click(days[1]!);
    fireEvent.click(within(picker).getByRole("button", { name: "Done" }));
    await waitFor(() => expect(caption()).toMatch(/^2 days \(\d{4}-\d\d-01 \.\. \d{4}-\d\d-02\)$/));
    expect(screen.getByRole("button", { name: "Pick days" }).classList.contains("cal-active")).toBe(true);
    expect(caption()).not.toContain("All providers");
  });
});
