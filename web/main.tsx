import "./foundation/base.css";
import { DockApp } from "./dock/DockApp";
import { bootPage } from "./foundation/boot";
import { windowLabel } from "./foundation/bridge";
import { keepInstalledFaces } from "./foundation/faces";
import { PopoverApp } from "./popover/PopoverApp";
import { SettingsApp } from "./settings/SettingsApp";

const container = document.getElementById("root");
if (!container) throw new Error("index.html has no #root element");
// Before the first paint, so no text is ever laid out in a face the machine lacks.
keepInstalledFaces(document.documentElement);
bootPage(container, windowLabel, { popover: PopoverApp, settings: SettingsApp, dock: DockApp });
