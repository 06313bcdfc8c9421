#!/usr/bin/env python3
"""Saves asked for just before a quit: each round starts the real app (the test build, under
WebDriver, on a private desktop whose bus offers no Secret Service, so keys go to their file),
asks for a settings change and a provider key without waiting for either answer, quits after a
delay, then reads the files back. Every combination of a quit 0 ms and 100 ms after the saves,
with the disk as it is and with each fsync made 300 ms slower (strace's fault injection), runs
--rounds times. Prints, per combination, how many settings and keys were lost, how many files did
not parse, and how many temporary or lock files were left.
Usage: bench/quit_saves.py [--rounds 20] [build-folder]
"""
import argparse
import glob
import json
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
from quit_cycles import BareBus, slow_fsync_app, stored_provider_keys  # noqa: E402

CLOSED = "https://127.0.0.1:9"
ENDPOINTS = {"fx": CLOSED, "oauth": CLOSED, "releases": CLOSED, "feed": CLOSED, "telemetry": CLOSED}


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f), True
    except FileNotFoundError:
        return None, True
    except (OSError, ValueError):
        return None, False


def one_round(desktop, bus, n, delay_ms, app_program):
    home = tempfile.mkdtemp(prefix="tallyfox-quit-saves-")
    env = {"DBUS_SESSION_BUS_ADDRESS": bus.address}
    if app_program:
        env["TALLYFOX_E2E_APP"] = app_program
    app = harness.AppUnderTest(desktop, home=home, endpoints=ENDPOINTS, extra_env=env)
    out = {"setting_lost": 0, "key_lost": 0, "unparsed": 0, "left": [], "status": None, "exit_s": None}
    try:
        app.driver.wait_for("return !!document.querySelector('[data-view]')", timeout=300)
        key = f"zai-bench-{n}-{delay_ms}"
        asked = time.monotonic()
        try:
            app.driver.execute(
                "const [n, key, delay] = arguments; const b = window.__tallyfoxBridge;"
                "b.invoke('settings_patch', {patch: {usageRefreshSeconds: 300 + n}}).catch(() => {});"
                "b.invoke('set_provider_key', {provider: 'zai', key}).catch(() => {});"
                "const quit = () => b.invoke('quit_app').catch(() => {});"
                "if (delay) setTimeout(quit, delay); else quit();", n, key, delay_ms)
        except harness.WebDriverError:
            pass  # the app may be gone before the driver hears back
        out["status"] = app.wait_exit(timeout=120)
        out["exit_s"] = round(time.monotonic() - asked, 2)
        config = os.path.join(home, ".config", "tallyfox")
        keys = os.path.join(home, ".local", "share", "tallyfox")
        settings, ok1 = read_json(os.path.join(config, "windows-settings.json"))
        stored, ok2 = stored_provider_keys(home)
        out["unparsed"] = (not ok1) + (not ok2)
        out["setting_lost"] = int(not settings or settings.get("usageRefreshSeconds") != 300 + n)
        out["key_lost"] = int(not stored or stored.get("zai") != key)
        out["left"] = [os.path.basename(p) for d in (config, keys) for p in glob.glob(os.path.join(d, ".*"))
                       if p.endswith((".tmp", ".lock", ".takeover"))]
    finally:
        app.close(remove_home=False)
        shutil.rmtree(home, ignore_errors=True)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.environ.get("TALLYFOX_BUILD_DIR",
                                                                   os.path.join(HERE, "..", "build")))
    parser.add_argument("--rounds", type=int, default=20)
    a = parser.parse_args()
    harness.BUILD_DIR = os.path.abspath(a.build)
    if not shutil.which("strace"):
        sys.exit("strace is needed (scripts/setup installs it)")
    scratch = tempfile.mkdtemp(prefix="tallyfox-quit-saves-")
    desktop = harness.Desktop()
    bus = BareBus(scratch)
    try:
        app = os.path.abspath(harness.app_binary(testbed=True))
        for disk, program in (("disk as it is", None), ("fsync +300 ms", slow_fsync_app(app, scratch))):
            for delay in (0, 100):
                rounds = [one_round(desktop, bus, n, delay, program) for n in range(a.rounds)]
                lost_settings = sum(r["setting_lost"] for r in rounds)
                lost_keys = sum(r["key_lost"] for r in rounds)
                unparsed = sum(r["unparsed"] for r in rounds)
                left = sum(len(r["left"]) for r in rounds)
                statuses = sorted({r["status"] for r in rounds})
                slowest = max(r["exit_s"] for r in rounds)
                print(f"{disk:>14}, quit {delay:>3} ms after: settings lost {lost_settings}/{a.rounds}, "
                      f"keys lost {lost_keys}/{a.rounds}, files not parsing {unparsed}, temporary or lock "
                      f"files left {left}, exit statuses {statuses}, slowest exit {slowest} s", flush=True)
                for r in rounds:
                    if r["left"]:
                        print(f"    left: {r['left']}")
    finally:
        bus.close()
        desktop.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
