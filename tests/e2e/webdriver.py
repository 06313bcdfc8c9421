"""A few lines of WebDriver over plain HTTP, enough to drive the app's webviews."""
import json
import os
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request

from waits import timed_out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _clip(data, limit=4000):
    """A request's or answer's body as text, its middle left out when long (a screenshot's data)."""
    if data is None:
        return ""
    text = data.decode(errors="replace") if isinstance(data, bytes) else str(data)
    return text if len(text) <= limit else f"{text[:limit // 2]} …({len(text) - limit} left out)… {text[-limit // 2:]}"


class WebDriverError(Exception):
    pass


class AppEnded(AssertionError):
    """The app ended while a test waited for it to start or for its page: nothing will answer."""


# Starting the app is the slowest step on a busy machine: on one with every core taken it has
# needed over two minutes.
START_LIMIT = 300


class Driver:
    """Starts WebKitWebDriver, which starts the app with the environment given here; `launcher`
    goes before it (such as a command that drops to another user). `ended` answers how the app
    ended (its exit status and stderr), or None while it runs: the start and the waits for the
    page give up as soon as it has ended, as WebKitWebDriver itself would wait out its limit.
    `stuck` is told WebKitWebDriver's pid when a request (the start among them) waits out its
    limit, while what it waited on is still there to be read."""

    def __init__(self, binary, env, args=(), launcher=(), ended=None, start_limit=START_LIMIT, last=None,
                 stuck=None):
        self.ended = ended or (lambda: None)
        self.stuck = stuck or (lambda driver_pid: None)
        # The last request and its answer, for a failing test to show; `last` (a dict) receives
        # them too, so that a failed start still has them.
        self.last = last if last is not None else {}
        self.display = env.get("DISPLAY", "")
        self.port = free_port()
        self.proc = subprocess.Popen(
            [*launcher, "WebKitWebDriver", f"--port={self.port}"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        try:
            self._wait_status()
            caps = {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
            self.session = self._new_session(caps, start_limit)["value"]["sessionId"]
        except BaseException:
            self._stop()
            raise

    def _wait_status(self):
        started = time.monotonic()
        while True:
            try:
                self._req("GET", "/status")
                return
            except Exception as e:
                if self.proc.poll() is not None:
                    raise WebDriverError(f"WebKitWebDriver ended with {self.proc.returncode}") from None
                if time.monotonic() - started > 60:
                    raise timed_out("WebKitWebDriver to answer GET /status", 60, started, e) from e
                time.sleep(0.05)

    def _new_session(self, caps, limit):
        """POST /session, asked on a thread of its own: WebKitWebDriver waits its whole limit for
        an app that has already ended, so that is watched for here meanwhile."""
        outcome = {}

        def ask():
            try:
                outcome["reply"] = self._req("POST", "/session", caps, timeout=limit)
            except BaseException as e:  # noqa: BLE001 - handed to the waiting thread
                outcome["error"] = e

        asking = threading.Thread(target=ask, daemon=True)
        asking.start()
        while asking.is_alive():
            how = self.ended()
            if how:
                raise AppEnded(f"the app ended before its page showed: {how}")
            asking.join(0.1)
        if "error" in outcome:
            how = self.ended()
            if how:
                raise AppEnded(f"the app ended before its page showed: {how}") from outcome["error"]
            raise outcome["error"]
        return outcome["reply"]

    def _req(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        started = time.monotonic()
        self.last.update(request=f"{method} {self.base}{path} {_clip(data)}", answer="(none yet)")
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                answer = r.read()
            self.last["answer"] = _clip(answer)
            return json.loads(answer or b"{}")
        except urllib.error.HTTPError as e:
            answer = e.read().decode(errors="replace")
            self.last["answer"] = f"HTTP {e.code}: {_clip(answer)}"
            raise WebDriverError(answer) from None
        except (TimeoutError, urllib.error.URLError) as e:
            self.last["answer"] = f"{type(e).__name__}: {e} after {time.monotonic() - started:.1f} s"
            if isinstance(e, TimeoutError) or isinstance(getattr(e, "reason", None), TimeoutError):
                error = timed_out(f"WebDriver's answer to {method} {path}", timeout, started)
                self.stuck(self.proc.pid)
                raise error from None
            raise

    def cmd(self, method, path, body=None, timeout=60):
        return self._req(method, f"/session/{self.session}{path}", body, timeout)["value"]

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=60):
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)}, timeout)

    def url(self):
        return self.cmd("GET", "/url")

    def navigate(self, url):
        return self.cmd("POST", "/url", {"url": url})

    def handles(self):
        return self.cmd("GET", "/window/handles")

    def switch(self, handle):
        return self.cmd("POST", "/window", {"handle": handle})

    def screenshot(self, path):
        """The current window as the screen shows it, read from the X server: WebDriver's own
        screenshot needs WebKit's composited drawing, which the app (as for its users) does not
        use without a GPU."""
        rect = self.cmd("GET", "/window/rect")
        box = f"{int(rect['width'])}x{int(rect['height'])}+{int(rect['x'])}+{int(rect['y'])}"
        subprocess.run(["import", "-display", self.display, "-window", "root", "-crop", box, "+repage", path],
                       check=True, capture_output=True, timeout=120)

    def wait_for(self, script, timeout=20):
        """Runs `script` in the page until it answers a true value, which it returns."""
        started = time.monotonic()
        while True:
            try:
                last = self.execute(script)
                if last:
                    return last
            except WebDriverError as e:
                last = e
            how = self.ended()
            if how:
                raise AppEnded(f"the app ended while waiting for the page to answer true to: {script}: {how}")
            if time.monotonic() - started > timeout:
                raise timed_out(f"the page to answer true to: {script}", timeout, started, last)
            time.sleep(0.05)

    def quit(self):
        kept = dict(self.last)
        try:
            self._req("DELETE", f"/session/{self.session}", timeout=10)
        except Exception:
            pass
        # What a failing test shows is its own last exchange, not this goodbye.
        self.last.clear()
        self.last.update(kept)
        self._stop()

    def _stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
