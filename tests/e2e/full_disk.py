"""A full disk under the app's files, made for real: the app's own process may not grow any file
(RLIMIT_FSIZE, set from outside once it runs), so each write fails as a disk without room makes it
fail, whoever runs the test (root ignores modes, not this limit); lifting it gives the room back.
The app starts through a wrapper that ignores SIGXFSZ, so a refused write answers EFBIG rather
than ending the app, and the limit is set on the app alone: its web processes, started before,
keep writing."""
import os
import resource
import signal
import tempfile

from harness import app_binary, processes_running, processes_with_env, wait_until


def start_env(testbed):
    """The environment entries that start the app (the test build with `testbed`) through the
    wrapper; the caller removes the folder it is in (second value)."""
    folder = tempfile.mkdtemp(prefix="tallyfox-e2e-full-disk-")
    wrapper = os.path.join(folder, "app")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\ntrap '' XFSZ\nexec '{os.path.abspath(app_binary(testbed))}' \"$@\"\n")
    os.chmod(wrapper, 0o755)
    return {"TALLYFOX_E2E_APP": wrapper}, folder


class FullDisk:
    """The disk of `app` (an AppUnderTest started with start_env's entries): `fill` and `free`."""

    def __init__(self, app, testbed):
        binary = os.path.realpath(app_binary(testbed))

        def the_app():
            return processes_running(processes_with_env(f"TALLYFOX_E2E_EXIT_FILE={app.exit_file}"), binary)
        self.pid = wait_until(the_app, 60, "the app's process", state=the_app)[0]
        self.room = resource.prlimit(self.pid, resource.RLIMIT_FSIZE)

    def ignores_the_signal(self):
        """Whether the app ignores SIGXFSZ (else the first refused write would end it)."""
        with open(f"/proc/{self.pid}/status") as f:
            ignored = next(int(line.split()[1], 16) for line in f if line.startswith("SigIgn:"))
        return bool(ignored & (1 << (signal.SIGXFSZ - 1)))

    def fill(self):
        resource.prlimit(self.pid, resource.RLIMIT_FSIZE, (0, self.room[1]))

    def free(self):
        try:
            resource.prlimit(self.pid, resource.RLIMIT_FSIZE, self.room)
        except ProcessLookupError:
            pass  # the app has ended (a test that restarts it): nothing to give back

