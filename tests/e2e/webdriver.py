"""A few lines of WebDriver over plain HTTP, enough to drive the app's webviews."""
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

from waits import timed_out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


class Driver:
    """Starts WebKitWebDriver, which starts the app with the environment given here; `launcher`
    goes before it (such as a command that drops to another user)."""

    def __init__(self, binary, env, args=(), launcher=()):
        self.port = free_port()
        self.proc = subprocess.Popen(
            [*launcher, "WebKitWebDriver", f"--port={self.port}"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        started = time.monotonic()
        while True:
            try:
                self._req("GET", "/status")
                break
            except Exception as e:
                if time.monotonic() - started > 60:
                    raise timed_out("WebKitWebDriver to answer GET /status", 60, started, e) from e
                time.sleep(0.05)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        # Starting the app is the slowest step on a busy machine: on one with every core taken it
        # has needed over two minutes.
        reply = self._req("POST", "/session", caps, timeout=300)
        self.session = reply["value"]["sessionId"]

    def _req(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        started = time.monotonic()
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode(errors="replace")) from None
        except (TimeoutError, urllib.error.URLError) as e:
            if isinstance(e, TimeoutError) or isinstance(getattr(e, "reason", None), TimeoutError):
                raise timed_out(f"WebDriver's answer to {method} {path}", timeout, started) from None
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
        import base64
        data = self.cmd("GET", "/screenshot")
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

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
            if time.monotonic() - started > timeout:
                raise timed_out(f"the page to answer true to: {script}", timeout, started, last)
            time.sleep(0.05)

    def quit(self):
        try:
            self._req("DELETE", f"/session/{self.session}", timeout=10)
        except Exception:
            pass
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
