#!/usr/bin/env python3
"""Stress, not a test: a few hundred start/quit cycles of the real app (the test build) with the
dock on, the popover shown, telemetry consented to with an endpoint that never answers, a tool
run in flight and core dumps kept, several apps at a time on one private desktop, optionally
with busy loops beside them. Prints the exit statuses, the slowest exits, and every cycle that
crashed, left a process behind or printed crash words (its files and backtrace are kept under
the artifacts folder).
Usage: bench/quit_stress.py [--cycles 300] [--parallel 4] [--burn 2] [--seed N] [build-folder]
"""
import argparse
import collections
import multiprocessing
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
from quit_cycles import Cycles  # noqa: E402


def burn(stop):
    while not stop.is_set():
        sum(i * i for i in range(10000))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.environ.get("TALLYFOX_BUILD_DIR",
                                                                   os.path.join(HERE, "..", "build")))
    parser.add_argument("--cycles", type=int, default=300)
    parser.add_argument("--parallel", type=int, default=4)
    parser.add_argument("--burn", type=int, default=0, help="busy processes beside the apps")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--artifacts", default=os.path.join(harness.ARTIFACTS, "quit-stress"))
    a = parser.parse_args()

    stop = multiprocessing.Event()
    burners = [multiprocessing.Process(target=burn, args=(stop,), daemon=True) for _ in range(a.burn)]
    for b in burners:
        b.start()
    desktop = harness.Desktop()
    cycles = Cycles(a.build, desktop, a.artifacts)
    done = [0]

    def report(r):
        done[0] += 1
        if Cycles.failed(r):
            print(f"cycle {r['cycle']}: {r}", flush=True)
        elif done[0] % 25 == 0:
            print(f"{done[0]} cycles done", flush=True)

    try:
        results = cycles.run(a.cycles, a.parallel, a.seed, report)
    finally:
        cycles.close()
        desktop.close()
        stop.set()
        for b in burners:
            b.join()

    statuses = collections.Counter(r["status"] for r in results)
    failed = [r for r in results if Cycles.failed(r)]
    exits = sorted(r.get("exit_seconds", 0) for r in results)
    print(f"cycles: {len(results)}  exit statuses: {dict(statuses)}")
    print(f"quit to exit: median {exits[len(exits) // 2]} s, slowest {exits[-3:]} s")
    print(f"failed cycles: {len(failed)}")
    for r in failed:
        print(f"  {r}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
