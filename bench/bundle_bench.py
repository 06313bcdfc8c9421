#!/usr/bin/env python3
"""Benchmark, not a test: the web bundle's size, plain and brotli, with every view and with the
popover's views replaced by an empty stand-in, and the popover's share of it."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
WEB = os.path.join(ROOT, "web")
STUB = os.path.join(ROOT, "bench", "stubs", "PopoverApp.ts")

# Built from the project's own config with one alias more: any import of the popover's root
# resolves to the stand-in.
CONFIG = """
import base from "./vite.config.ts";
export default {
  ...base,
  resolve: { alias: [{ find: /^(\\.\\.?\\/)+(popover\\/)?PopoverApp$/, replacement: %r }] },
};
"""


def brotli_size(path):
    with open(path, "rb") as f:
        return len(subprocess.run(["brotli", "-c", "-q", "11"], input=f.read(), capture_output=True, check=True).stdout)


def build(out, without_popover):
    args = ["npx", "vite", "build", "--outDir", out, "--emptyOutDir", "--logLevel", "error"]
    config = None
    if without_popover:
        fd, config = tempfile.mkstemp(prefix=".bundle-bench-", suffix=".config.mjs", dir=WEB)
        with os.fdopen(fd, "w") as f:
            f.write(CONFIG % STUB)
        args += ["--config", config]
    try:
        subprocess.run(args, cwd=WEB, check=True, stdout=subprocess.DEVNULL)
    finally:
        if config:
            os.remove(config)
    sizes = {}
    for kind in ("js", "css"):
        files = glob.glob(os.path.join(out, "assets", f"*.{kind}"))
        sizes[kind] = (sum(os.path.getsize(p) for p in files), sum(brotli_size(p) for p in files))
    return sizes


def main():
    tmp = tempfile.mkdtemp(prefix="tfx-bundle-")
    try:
        full = build(os.path.join(tmp, "full"), False)
        bare = build(os.path.join(tmp, "bare"), True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{'':24}{'JS plain':>10}{'JS br':>9}{'CSS plain':>11}{'CSS br':>9}{'JS+CSS br':>11}")
    for name, s in (("every view", full), ("without the popover", bare)):
        print(f"{name:24}{s['js'][0]:>10,}{s['js'][1]:>9,}{s['css'][0]:>11,}{s['css'][1]:>9,}{s['js'][1] + s['css'][1]:>11,}")
    share = (full["js"][1] + full["css"][1]) - (bare["js"][1] + bare["css"][1])
    total = full["js"][1] + full["css"][1]
    print(f"popover's share: {share:,} bytes brotli ({share / total * 100:.0f} %); "
          f"whole app {total:,} bytes brotli (goal: at most 100 KB; reference bundle: 136,712)")


if __name__ == "__main__":
    sys.exit(main())
