#!/usr/bin/python3
"""Benchmark, not a test: time from "tallyfox://shown" to the first frame that shows the hero
figure, with the payload already cached by the page, over repeated opens. Read from the page's
own time stamps. Runs the real app with the stand-in tool on a private desktop.
Usage: /usr/bin/python3 bench/popover_paint_bench.py [build-folder]  (python3-gi is a Debian package)
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from popover_bench import Watcher, start_with_fd  # noqa: E402
from webdriver import Driver  # noqa: E402

from gi.repository import Gio, GLib  # noqa: E402

OPENS = 30

# Stamps the shown event, then stamps the first animation frame whose hero carries a figure.
PROBE = """
window.__paint = [];
return window.__tallyfoxBridge.listen('tallyfox://shown', function () {
  const shownAt = performance.now();
  const frame = function (t) {
    const el = document.querySelector('.hero-amount');
    if (el && /\\d/.test(el.textContent)) window.__paint.push(t - shownAt);
    else requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}).then(function () { return true; });
"""


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TALLYFOX_BUILD_DIR", os.path.join(HERE, "..", "build"))
    binary = os.path.abspath(os.path.join(build, "tallyfox-menubar"))
    sample = os.path.abspath(os.path.join(build, "tools", "tallyfox-sample", "tallyfox-sample"))
    home = tempfile.mkdtemp(prefix="tfx-paint-")
    run_dir = os.path.join(home, "run")
    os.makedirs(run_dir, mode=0o700)
    procs = []
    driver = None
    try:
        xvfb, display = start_with_fd(["Xvfb", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-displayfd"], "{}")
        procs.append(xvfb)
        bus, address = start_with_fd(["dbus-daemon", "--session", "--nofork", "--nopidfile"], "--print-address={}")
        procs.append(bus)
        env = dict(os.environ, DISPLAY=":" + display, HOME=home, XDG_RUNTIME_DIR=run_dir,
                   DBUS_SESSION_BUS_ADDRESS=address, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + home + "/none",
                   TALLYFOX_AUTOMATION="1", NO_AT_BRIDGE="1", GDK_BACKEND="x11", TALLYFOX_BIN=sample)
        env.pop("XDG_DATA_HOME", None)
        env.pop("XDG_CONFIG_HOME", None)
        procs.append(subprocess.Popen(["openbox", "--sm-disable"], env=env, stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        watcher = Watcher(address)
        driver = Driver(binary, env)
        driver.wait_for("return !!window.__tallyfoxBridge")
        driver.execute(PROBE)
        deadline = time.time() + 20
        while not watcher.items and time.time() < deadline:
            time.sleep(0.05)
        item = watcher.items[0]
        client = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

        def activate():
            client.call_sync(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                             GLib.Variant("(ii)", (600, 790)), None, Gio.DBusCallFlags.NONE, 3000, None)

        # The first open fills the cache; the measured ones find it there.
        activate()
        driver.wait_for("const el = document.querySelector('.hero-amount'); return el && /\\d/.test(el.textContent)",
                        timeout=120)
        activate()
        driver.wait_for("return document.visibilityState === 'hidden'")
        driver.execute("window.__paint = [];")
        time.sleep(0.35)  # a click right after a hide is taken as the same click
        for i in range(OPENS):
            activate()
            driver.wait_for(f"return window.__paint.length > {i}", timeout=30)
            activate()
            driver.wait_for("return document.visibilityState === 'hidden'")
            time.sleep(0.35)
        times = driver.execute("return window.__paint")
        print(f"first frame with the hero after shown (cached payload): median {statistics.median(times):.1f} ms "
              f"over {len(times)} opens (min {min(times):.1f}, max {max(times):.1f}; aim: under 50 ms)")
    finally:
        if driver:
            driver.quit()
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
