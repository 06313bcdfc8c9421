// Stands in for the dock's views when the bundle is measured without them.
export function DockApp(_props: Record<string, unknown> = {}): null {
  return null;
}
