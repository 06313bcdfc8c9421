"""How an end-to-end wait that runs out says so: what it waited for, its limit, the time it
actually took (on a loaded machine the two differ) and the last thing it saw; and, for a process
that stopped answering, where each of its threads waits."""
import os
import shutil
import subprocess
import time

_UNSEEN = object()


def timed_out(what, limit, started, last=_UNSEEN):
    """The error of a wait for `what` begun at `started` (time.monotonic()) that gave up after
    `limit` seconds; `last`, when given, is the last value or state the wait saw."""
    spent = time.monotonic() - started
    text = f"timed out waiting for {what}: limit {limit:g} s, waited {spent:.1f} s"
    if last is not _UNSEEN:
        shown = repr(last)
        text += f"; last seen: {shown[:2000] + ' …' if len(shown) > 2000 else shown}"
    return TimeoutError(text)


# How long gdb may take to read one process's threads; a busy machine with WebKit's libraries to
# read has taken tens of seconds.
STACKS_LIMIT = 120


def thread_stacks(pids):
    """Every thread's stack of each of `pids`, read by gdb, with each process's program: what a
    start or a request that waited out its limit was waiting on (a deadlock shows as two threads
    each waiting for the other)."""
    gdb = shutil.which("gdb")
    if not gdb:
        return "(no stacks: gdb is not installed; scripts/setup installs it)\n"
    out = []
    for pid in pids:
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue  # ended meanwhile
        try:
            read = subprocess.run([gdb, "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off",
                                   "-ex", "thread apply all bt"], capture_output=True, text=True, errors="replace",
                                  timeout=STACKS_LIMIT)
            text = read.stdout + (f"(gdb: {read.stderr.strip()[-2000:]})\n" if read.returncode else "")
        except subprocess.TimeoutExpired:
            text = f"(gdb did not read its threads within {STACKS_LIMIT} s)\n"
        out.append(f"--- {pid} {exe} ---\n{text}")
    return "".join(out) or "(no stacks: none of its processes was running)\n"
