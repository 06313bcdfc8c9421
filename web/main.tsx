import "./foundation/base.css";
import { bootPage } from "./foundation/boot";
import { windowLabel } from "./foundation/bridge";

const container = document.getElementById("root");
if (!container) throw new Error("index.html has no #root element");
bootPage(container, windowLabel);
