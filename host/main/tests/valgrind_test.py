"""tvlink started and stopped under valgrind: a session on the software token (handshake,
queryTokens, login, queryCerts, connect, which keeps a TLS context with the token's key, and a
page fetched through the proxy from gnutls-serv, whose handshake has the token sign) ended by the
extension's close, with no memory error and nothing definitely lost. Runs inside a network
namespace of its own (gnutls-serv binds 0.0.0.0).

usage: valgrind_test.py <tvlink> <generated python folder>
"""
import os
import sys
import unittest

TVLINK = sys.argv[1]
sys.path.insert(0, sys.argv[2])
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests/support"))
del sys.argv[1:]

import tvlink_peer as peer  # noqa: E402

WORK = peer.work_folder()
ERRORS = 99
PAGE = "<html><body>through valgrind</body></html>\n"
SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "valgrind.supp")


class ValgrindTest(unittest.TestCase):
    def test_session_under_valgrind(self):
        fixture = peer.Fixture(WORK.name)
        serial, _ = fixture.client_token(0)
        site = fixture.serve_page_for(self, PAGE)
        log = os.path.join(WORK.name, "valgrind.log")
        host = peer.Host("valgrind", WORK.name, fixture.env,
                         ["--error-exitcode=%d" % ERRORS, "--leak-check=full",
                          "--errors-for-leak-kinds=definite", "--keep-debuginfo=yes", "--suppressions=" + SUPPRESSIONS,
                          # Any jump of the stack pointer further than this is taken for a
                          # switch to a fiber's stack, never for a frame of uninitialised bytes.
                          "--max-stackframe=16384",
                          "--log-file=" + log, TVLINK,
                          "chrome-extension://test/"])
        self.addCleanup(host.kill)
        self.assertEqual(host.first_frame, peer.HOST_HANDSHAKE)
        api = peer.api(host)
        guid = peer.token_guid(serial)
        self.assertEqual([t.guid for t in api.call("queryTokens")], [guid])
        api.call("login", guid, peer.USER_PIN)
        cert = api.call("queryCerts", '{"tags":[0]}')[0].guid
        api.call("connect", "localhost", site, cert)
        # The client certificate's handshake signature is made on the token.
        proxy = api.call("proxyInfo")
        status, body, _ = peer.curl_through(proxy.port, proxy.auth, "http://localhost:%d/" % site,
                                            timeout=240)
        self.assertEqual((status, body), (200, PAGE))
        host.send({"type": 1})
        rest, rc, stderr = host.finish(timeout=300)
        with open(log) as report:
            text = report.read()
        self.assertEqual((rest, rc), ([{"type": 1}], 0), text[:12000] + text[-3000:] + stderr)
        self.assertIn("ERROR SUMMARY: 0 errors", text)


if __name__ == "__main__":
    peer.main(WORK)
