import { useAppearance } from "../foundation/settingsStore";
import "./settings.css";

export function SettingsApp() {
  useAppearance();
  return (
    <main className="settings" data-view="settings">
      <h1 className="settings-title">Settings</h1>
    </main>
  );
}
