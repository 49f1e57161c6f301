"""tvlink installed as Chromium's native-messaging host and used by a real extension: headless
Chromium loads the tvlink test extension, whose service worker starts tvlink with
chrome.runtime.connectNative, answers its handshake, calls nativeInfo, queryTokens, login (a
wrong PIN, then the right one), queryCerts and connect in Thrift JSON frames it builds itself,
and reports the answers to this test's server. The test then fetches a page from a GOST
gnutls-serv through tvlink's proxy with the reported secret (curl), the client key on the
software token; uploads through the proxy to a GOST site that counts what it receives
(gost_upload_site.py): curl's chunked upload that waits for "100 Continue", and two 2 MB uploads
on one connection from curl and from Chromium itself (tvlink's port is its proxy); and has the
extension close the session. Runs inside a network namespace of its own.

usage: chromium_tvlink_test.py <tvlink> <generated python folder> <tvengine.so>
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
TVENGINE = sys.argv[3]
SOURCE = os.environ["TV_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tests/support"))
del sys.argv[1:]

import tvlink_peer as peer  # noqa: E402

EXTENSION = os.path.join(SOURCE, "browser/tvlink-test-extension")
INSTALL = os.path.join(SOURCE, "scripts/install-tvlink-host.sh")
PAGE = "<html>GOST page for the extension</html>\n"
UPLOAD_SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gost_upload_site.py")
UPLOAD_SIZE = 2000000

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
                        "/failed": queue.Queue(), "/uploaded": queue.Queue()}
        self.close_now = threading.Event()
        self.upload_now = threading.Event()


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
            if self.server.close_now.is_set():
                self.answer("close")
            elif self.server.upload_now.is_set():
                self.server.upload_now.clear()
                self.answer("upload")
            else:
                self.answer("wait")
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

    def start_upload_site(self, fixture):
        """gost_upload_site.py over tvengine, stopped when the test ends; (port, its log file)."""
        config = os.path.join(WORK.name, "tvengine.cnf")
        with open(config, "w") as c:
            c.write("openssl_conf = conf\n[conf]\nengines = engines\n[engines]\n"
                    "tvengine = tvengine\n[tvengine]\ndynamic_path = %s\n"
                    "default_algorithms = ALL\ninit = 1\n" % TVENGINE)
        log = os.path.join(WORK.name, "uploads.log")
        site = subprocess.Popen(
            ["/usr/bin/python3", UPLOAD_SITE, os.path.join(fixture.pki, "srv-gost12-256.crt"),
             os.path.join(fixture.pki, "srv-gost12-256.key"), os.path.join(fixture.pki, "ca.crt"),
             log], stdout=subprocess.PIPE, env=dict(os.environ, OPENSSL_CONF=config))
        self.addCleanup(site.stdout.close)
        self.addCleanup(site.wait)
        self.addCleanup(site.kill)
        return int(site.stdout.readline()), log

    @staticmethod
    def received(log, path):
        """What the upload site logged for requests of `path`."""
        with open(log) as lines:
            return [entry for entry in map(json.loads, lines) if entry["path"] == path]

    def check_curl_uploads(self, port, secret, site, log):
        """Through the proxy with curl: a chunked upload that waits for "100 Continue" (a minute,
        more than curl may take in all), then two 2 MB uploads on one connection."""
        body = os.path.join(WORK.name, "upload")
        with open(body, "wb") as b:
            b.write(b"a" * UPLOAD_SIZE)
        proxy = ["curl", "-s", "-S", "--max-time", "30", "-x", "http://127.0.0.1:%d" % port,
                 "-H", "X-Tvlink-Proxy-Auth: " + secret]
        url = "http://localhost:%d" % site
        chunked = peer.run(proxy + ["-H", "Transfer-Encoding: chunked", "-H",
                                    "Expect: 100-continue", "--expect100-timeout", "60",
                                    "-T", body, url + "/curl-chunked"])
        self.assertEqual(chunked, "length=%d" % UPLOAD_SIZE)
        # Once, whole; the proxy gave the 100 itself and the site got no expectation.
        self.assertEqual([(e["method"], e["expect"], e["length"], e["whole"])
                          for e in self.received(log, "/curl-chunked")],
                         [("PUT", False, UPLOAD_SIZE, True)])
        statuses = peer.run(proxy + ["-H", "Expect:", "-w", "%{http_code} %{num_connects}\n",
                                     "-T", body, "-o", "/dev/null", url + "/curl-1",
                                     "-T", body, "-o", "/dev/null", url + "/curl-2"])
        self.assertEqual(statuses, "200 1\n200 0\n")
        self.check_two_uploads(log, "/curl-1", "/curl-2")

    def check_two_uploads(self, log, first, second):
        """Each upload reached the site once and whole, both on one connection."""
        entries = self.received(log, first) + self.received(log, second)
        self.assertEqual([(e["path"], e["length"], e["whole"]) for e in entries],
                         [(first, UPLOAD_SIZE, True), (second, UPLOAD_SIZE, True)])
        self.assertEqual(entries[0]["connection"], entries[1]["connection"])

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

        upload_site, uploads = self.start_upload_site(fixture)
        uploaded = ["/chromium-1", "/chromium-2"]
        server = TestServer({"pin": peer.USER_PIN, "host": "localhost", "port": site,
                             "upload": {"port": upload_site, "paths": uploaded,
                                        "size": UPLOAD_SIZE}})
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        self.browser_log = os.path.join(WORK.name, "chromium.log")
        # Chromium's proxy is tvlink's, for the sites on "localhost"; this test's own server on
        # 127.0.0.1 is reached directly.
        proxy_port = peer.free_port()
        with open(self.browser_log, "wb") as log:
            self.browser = subprocess.Popen(
                ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile,
                 "--proxy-server=http://127.0.0.1:%d" % proxy_port,
                 "--proxy-bypass-list=<-loopback>;127.0.0.1",
                 "--load-extension=" + EXTENSION, "--disable-extensions-except=" + EXTENSION,
                 "http://127.0.0.1:%d/tvlink-test" % server.server_port],
                stdout=log, stderr=subprocess.STDOUT,
                env=dict(fixture.env, TVLINK_PORT=str(proxy_port)))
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
        self.assertEqual(results["connectUpload"], {"result": None})
        proxy = results["proxyInfo"]["result"]["rec"]
        port, secret = proxy["1"]["i32"], proxy["2"]["str"]
        self.assertEqual(port, proxy_port)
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

        self.check_curl_uploads(port, secret, upload_site, uploads)
        server.upload_now.set()
        answers = self.wait_report(server, "/uploaded")
        self.assertEqual(answers, [{"status": 200, "text": "length=%d" % UPLOAD_SIZE}] * 2,
                         self.log())
        self.check_two_uploads(uploads, *uploaded)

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
