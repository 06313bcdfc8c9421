import "./settings.css";

export function SettingsApp() {
  return (
    <main className="settings" data-view="settings">
      <h1 className="settings-title">Settings</h1>
    </main>
  );
}
