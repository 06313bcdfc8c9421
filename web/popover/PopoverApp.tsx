import { useEffect, useState } from "react";
import { invoke } from "../foundation/bridge";
import { useAppearance } from "../foundation/settingsStore";
import "./popover.css";

const pending = "…";

export function PopoverApp() {
  // null once the version could not be had: the line is then left out.
  useAppearance();
  const [version, setVersion] = useState<string | null>(pending);

  useEffect(() => {
    let live = true;
    invoke<string>("app_version").then(
      (v) => live && setVersion(v),
      () => live && setVersion(null),
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="popover" data-view="popover">
      <h1 className="popover-title">TallyFox</h1>
      {version !== null && <p className="popover-version">{version}</p>}
    </main>
  );
}
