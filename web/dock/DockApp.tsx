import "./dock.css";

export function DockApp() {
  return (
    <main className="dock" data-view="dock">
      <h1 className="dock-title">Capacity Dock</h1>
    </main>
  );
}
