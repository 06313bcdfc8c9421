// Stands in for the popover's views when the bundle is measured without them.
export function PopoverApp(_props: Record<string, unknown> = {}): null {
  return null;
}
