"""Headless Chromium with the Tavinel plug-in extension, driven through chromedriver (plain W3C
WebDriver over HTTP on 127.0.0.1): a fresh profile with tvplugin-host installed as its
native-messaging host, a copy of the extension whose preset allow-list names the given
origins, and pages served by a small HTTP server of its own. Used by the browser tests and the
demo; everything it starts stops with close().
"""
import base64
import hashlib
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXTENSION = os.path.join(SOURCE, "browser", "extension")
INSTALL = os.path.join(SOURCE, "scripts", "install-tvplugin-host.sh")

EXAMPLE_PAGE = os.path.join(SOURCE, "browser", "examples", "sign.html")


def example_function(name):
    """A top-level function of the example page, as its text: the pages of the tests wait for
    their plug-in objects with the example's own tavinelReady."""
    with open(EXAMPLE_PAGE) as page:
        text = page.read()
    start = text.index("function %s(" % name)
    return text[start:text.index("\n}\n", start) + 3]


# Waits until the element is the plug-in object, or rejects when it gets none.
READY_JS = example_function("tavinelReady")


def extension_id():
    with open(os.path.join(EXTENSION, "manifest.json")) as manifest:
        key = base64.b64decode(json.load(manifest)["key"])
    return "".join(chr(ord("a") + int(c, 16)) for c in hashlib.sha256(key).hexdigest()[:32])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Pages(http.server.ThreadingHTTPServer):
    """Serves the pages given by path on 127.0.0.1."""

    def __init__(self, pages):
        super().__init__(("127.0.0.1", 0), PageHandler)
        self.pages = pages
        self.origin = "http://127.0.0.1:%d" % self.server_port
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


class PageHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        page = self.server.pages.get(self.path.split("?")[0])
        if page is None:
            self.send_error(404)
            return
        data = page.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class WebDriverError(Exception):
    pass


class Browser:
    """One Chromium under chromedriver with the extension and the host installed."""

    def __init__(self, host, allowed_origins, work, env=None):
        self.work = tempfile.mkdtemp(prefix="chromium-", dir=work)
        self.extension = os.path.join(self.work, "extension")
        shutil.copytree(EXTENSION, self.extension)
        with open(os.path.join(self.extension, "allowed-origins.json"), "w") as preset:
            json.dump({"allowedOrigins": list(allowed_origins)}, preset)
        self.profile = os.path.join(self.work, "profile")
        subprocess.run(["bash", INSTALL, "--host", host,
                        "--dir", os.path.join(self.profile, "NativeMessagingHosts")],
                       check=True, stdout=subprocess.DEVNULL)
        self.log_path = os.path.join(self.work, "chromium.log")
        self.port = free_port()
        self.env = dict(os.environ, **(env or {}))
        self.driver_log = open(os.path.join(self.work, "chromedriver.log"), "wb")
        self.driver = subprocess.Popen(
            ["chromedriver", "--port=%d" % self.port, "--allowed-ips=127.0.0.1"],
            stdout=self.driver_log, stderr=subprocess.STDOUT, env=self.env)
        self.session = None
        try:
            self._wait_for_driver()
            self.session = self._call("POST", "/session", {"capabilities": {"alwaysMatch": {
                "browserName": "chrome",
                "goog:chromeOptions": {
                    "binary": "/usr/bin/chromium",
                    "args": ["--headless=new", "--no-sandbox", "--disable-gpu",
                             "--no-first-run", "--disable-background-networking",
                             "--disable-component-update", "--disable-sync",
                             "--user-data-dir=" + self.profile,
                             "--load-extension=" + self.extension,
                             "--disable-extensions-except=" + self.extension,
                             "--enable-logging=stderr", "--v=0"],
                    "excludeSwitches": ["disable-extensions"]}}}})["sessionId"]
        except Exception:
            self.close()
            raise

    def _wait_for_driver(self):
        for _ in range(200):
            try:
                self._call("GET", "/status")
                return
            except (urllib.error.URLError, ConnectionError):
                time.sleep(0.05)
        raise WebDriverError("chromedriver did not start")

    def _call(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data,
                                         method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                return json.loads(answer.read())["value"]
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode(errors="replace")) from None

    def open(self, url):
        self._call("POST", "/session/%s/url" % self.session, {"url": url})

    def run(self, body, timeout=90):
        """Runs `body` (an async function body) in the page and returns what it returns."""
        self._call("POST", "/session/%s/timeouts" % self.session, {"script": timeout * 1000})
        script = (READY_JS + "const done = arguments[arguments.length - 1];\n"
                  "(async () => {\n" + body + "\n})().then(done, "
                  "(e) => done({scriptError: String(e && e.message || e)}));")
        return self._call("POST", "/session/%s/execute/async" % self.session,
                          {"script": script, "args": []}, timeout=timeout + 30)

    def current_window(self):
        return self._call("GET", "/session/%s/window" % self.session)

    def new_window(self):
        handle = self._call("POST", "/session/%s/window/new" % self.session,
                            {"type": "tab"})["handle"]
        self.switch_to(handle)

    def switch_to(self, handle):
        self._call("POST", "/session/%s/window" % self.session, {"handle": handle})

    def close_window(self):
        self._call("DELETE", "/session/%s/window" % self.session)

    def driver_output(self):
        with open(self.driver_log.name, "rb") as log:
            return log.read().decode(errors="replace")[-8000:]

    def close(self):
        if self.session:
            try:
                self._call("DELETE", "/session/%s" % self.session, timeout=30)
            except Exception:
                pass
            self.session = None
        # Chromium and its hosts are the driver's descendants: whatever is left of them goes too.
        left = descendants(self.driver.pid)
        if self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(30)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.driver_log.close()


def descendants(root):
    """The ids of the processes below `root`, read from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found
