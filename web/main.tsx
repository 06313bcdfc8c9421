import "./foundation/base.css";
import { DockApp } from "./dock/DockApp";
import { bootPage } from "./foundation/boot";
import { windowLabel } from "./foundation/bridge";
import { PopoverApp } from "./popover/PopoverApp";
import { SettingsApp } from "./settings/SettingsApp";

const container = document.getElementById("root");
if (!container) throw new Error("index.html has no #root element");
bootPage(container, windowLabel, { popover: PopoverApp, settings: SettingsApp, dock: DockApp });
