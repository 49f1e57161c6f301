"""tvlink installed as Chromium's native-messaging host and used by a real extension: headless
Chromium loads the tvlink test extension, whose service worker starts tvlink with
chrome.runtime.connectNative, answers its handshake, calls nativeInfo, queryTokens, login (a
wrong PIN, then the right one), queryCerts and connect in Thrift JSON frames it builds itself,
and reports the answers to this test's server. The test then fetches a page from a GOST
gnutls-serv through tvlink's proxy with the reported secret (curl), the client key on the
software token, and has the extension close the session. Runs inside a network namespace of its
own.

usage: chromium_tvlink_test.py <tvlink> <generated python folder>
"""
import base64
import hashlib
import http.server
import json
import os
import queue
import re
import subprocess
import sys
import threading
import unittest

TVLINK = sys.argv[1]
sys.path.insert(0, sys.argv[2])
SOURCE = os.environ["TV_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tests/support"))
del sys.argv[1:]

import tvlink_peer as peer  # noqa: E402

EXTENSION = os.path.join(SOURCE, "browser/tvlink-test-extension")
INSTALL = os.path.join(SOURCE, "scripts/install-tvlink-host.sh")
PAGE = "<html>GOST page for the extension</html>\n"

WORK = peer.work_folder()


def extension_id():
    with open(os.path.join(EXTENSION, "manifest.json")) as m:
        key = base64.b64decode(json.load(m)["key"])
    digest = hashlib.sha256(key).hexdigest()[:32]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest)


class TestServer(http.server.ThreadingHTTPServer):
    """The start page, the extension's settings, and the reports it posts (one queue each)."""

    def __init__(self, config):
        super().__init__(("127.0.0.1", 0), Handler)
        self.config = config
        self.reports = {"/report": queue.Queue(), "/closed": queue.Queue(),
                        "/failed": queue.Queue()}
        self.close_now = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, body, kind="text/plain"):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path.startswith("/tvlink-test"):
            self.answer("<html><body>tvlink test</body></html>", "text/html")
        elif self.path == "/config":
            self.answer(json.dumps(self.server.config), "application/json")
        elif self.path == "/next":
            self.answer("close" if self.server.close_now.is_set() else "wait")
        else:
            self.send_error(404)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path in self.server.reports:
            self.server.reports[self.path].put(json.loads(body))
            self.answer("ok")
        else:
            self.send_error(404)


class ChromiumTest(unittest.TestCase):
    def wait_report(self, server, path, timeout=90):
        """The extension's report on `path`; fails at once when it reported a failure."""
        waited = 0.0
        while waited < timeout:
            try:
                failure = server.reports["/failed"].get_nowait()
                self.fail("the extension failed: %s\n%s" % (failure, self.log()))
            except queue.Empty:
                pass
            try:
                return server.reports[path].get(timeout=0.5)
            except queue.Empty:
                waited += 0.5
                self.assertIsNone(self.browser.poll(), self.log())
        self.fail("no %s report\n%s" % (path, self.log()))

    def log(self):
        with open(self.browser_log, "rb") as log:
            return log.read().decode(errors="replace")[-6000:]

    def test_extension_session_and_a_page_through_the_proxy(self):
        fixture = peer.Fixture(WORK.name)
        serial, _ = fixture.client_token(0)
        site = fixture.serve_page_for(self, PAGE)

        profile = os.path.join(WORK.name, "profile")
        ext_id = extension_id()
        # The test extension is let in only where a test names it.
        installed = peer.run(["bash", INSTALL, "--tvlink", TVLINK, "--extension-id", ext_id,
                              "--dir", os.path.join(profile, "NativeMessagingHosts")])
        self.assertIn("chrome-extension://%s/" % ext_id, installed)
        with open(os.path.join(profile, "NativeMessagingHosts", "com.morvik.tvlink.json")) as m:
            manifest = json.load(m)
        self.assertEqual((manifest["path"], manifest["type"], manifest["allowed_origins"]),
                         (TVLINK, "stdio", ["chrome-extension://%s/" % ext_id]))

        server = TestServer({"pin": peer.USER_PIN, "host": "localhost", "port": site})
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        self.browser_log = os.path.join(WORK.name, "chromium.log")
        with open(self.browser_log, "wb") as log:
            self.browser = subprocess.Popen(
                ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile,
                 "--load-extension=" + EXTENSION, "--disable-extensions-except=" + EXTENSION,
                 "http://127.0.0.1:%d/tvlink-test" % server.server_port],
                stdout=log, stderr=subprocess.STDOUT, env=fixture.env)
        self.addCleanup(self.browser.wait)
        self.addCleanup(self.browser.kill)

        results = self.wait_report(server, "/report")
        self.assertEqual(results["handshake"], json.loads(peer.HOST_HANDSHAKE))
        native = results["nativeInfo"]["result"]["rec"]
        self.assertEqual((native["1"]["str"], native["2"]["str"]),
                         ("linux-" + os.uname().machine, "6.1.1"))
        tokens = [t["1"]["str"] for t in results["queryTokens"]["result"]["lst"][2:]]
        self.assertEqual(tokens, [peer.token_guid(serial)])
        self.assertEqual(results["wrongPin"]["error"], {"code": 3,
                                                        "text": "PKCS11: CKR_PIN_INCORRECT"})
        self.assertEqual(results["login"], {"result": None})
        certs = results["queryCerts"]["result"]["lst"][2:]
        self.assertEqual([c["4"]["str"] for c in certs], tokens)
        self.assertEqual(results["connect"], {"result": None})
        proxy = results["proxyInfo"]["result"]["rec"]
        port, secret = proxy["1"]["i32"], proxy["2"]["str"]
        self.assertRegex(secret, r"^[A-Za-z0-9+/]{43}=$")

        url = "http://localhost:%d/" % site
        status, body, _ = peer.curl_through(port, secret, url)
        self.assertEqual((status, body), (200, PAGE), self.log())
        # A site without a connected certificate (here this test's own server): the
        # extension's own login page.
        other = "http://localhost:%d" % server.server_port
        status, _, location = peer.curl_through(port, secret, other + "/")
        self.assertEqual((status, location),
                         (307, "chrome-extension://%s/login.html#%s" % (ext_id, other)))

        server.close_now.set()
        closing = self.wait_report(server, "/closed")
        self.assertEqual(closing, {"reply": {"type": 1}})
        # tvlink's log lines reach Chromium's standard error: none of them is an error.
        self.browser.kill()
        self.browser.wait()
        log = self.log()
        self.assertIn("][info]: Detect attaching of ", log)
        self.assertEqual(re.findall(r"\]\[error\]: .*", log), [])


if __name__ == "__main__":
    peer.main(WORK)
