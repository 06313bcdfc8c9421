"""X display numbers for the tests' own X servers."""
import fcntl
import os
import tempfile

# Xvfb left to pick its display (-displayfd alone) takes the first number it can listen on; in a
# network namespace of its own (own_net.sh) that is always :0, its abstract socket being the
# namespace's, and Xvfbs started at once then share :0's files in /tmp (its compiled keymap),
# which fails a start. Each X server takes a number of its own instead, held by a lock on a file
# for the life of this process (the kernel lets it go when the process ends), past the numbers
# Xvfb's own pick and a real X server use.
FIRST_DISPLAY = 100
_HELD_DISPLAYS = []


def own_display():
    """A display number no other X server here uses (for `Xvfb :<number>`), held by this process."""
    for number in range(FIRST_DISPLAY, FIRST_DISPLAY + 1000):
        if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
            continue
        lock = open(os.path.join(tempfile.gettempdir(), f"tallyfox-e2e-display-{number}.lock"), "a")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            lock.close()
            continue
        _HELD_DISPLAYS.append(lock)
        return number
    raise RuntimeError("no display number is free")
