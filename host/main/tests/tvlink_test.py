"""tvlink as the browser starts it, driven from the extension's side with Debian's python3-thrift:
the early answers and exit codes, the handshake, the proxy's port and secret, tokens,
certificates, login and events on the software token, connect and a page fetched through the
proxy from gnutls-serv with the client key on the token, start-up failures, and a reply too large
for one frame. Runs inside a network namespace of its own (gnutls-serv binds 0.0.0.0).

A faulty vendor module (tests/support/misbehaving-module.cpp) stops the start-up, or leaves its
token out, in words that name the module and what it did; its slot events without end are
refused the same way.

usage: tvlink_test.py <tvlink> <generated python folder> <tvengine.so> <misbehaving module>
"""
import os
import re
import socket
import subprocess
import sys
import unittest

TVLINK = sys.argv[1]
sys.path.insert(0, sys.argv[2])
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests/support"))
TVENGINE = sys.argv[3]
MISBEHAVING = sys.argv[4]
del sys.argv[1:]

from thrift.Thrift import TApplicationException  # noqa: E402
from tvlink.ttypes import ErrorCode, EventType, Exception as ApiException  # noqa: E402
import tvlink_peer as peer  # noqa: E402

WORK = peer.work_folder()
PAGE = "<html>GOST page through tvlink</html>\n"
SECRET = re.compile(r"^[A-Za-z0-9+/]{43}=$")


def errors(stderr):
    return re.findall(r"^\[[^]]+\]\[error\]: .*$", stderr, re.M)


class TvlinkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fixture = peer.Fixture(WORK.name)
        cls.serial, cls.client_pem = cls.fixture.client_token(0)
        cls.guid = peer.token_guid(cls.serial)

    def setUp(self):
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            host.kill()

    def start(self, args=("chrome-extension://test/",), env=None, **kwargs):
        host = peer.Host(TVLINK, WORK.name, env or self.fixture.env, args, **kwargs)
        self.hosts.append(host)
        return host

    def run_tvlink(self, args, env=None):
        done = subprocess.run([TVLINK] + list(args), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=env or self.fixture.env, timeout=60)
        return done.returncode, done.stdout, done.stderr.decode(errors="replace")

    def close(self, host):
        """Closes the session as the extension does; the host must end cleanly."""
        host.send({"type": 1})
        rest, rc, stderr = host.finish()
        self.assertEqual(rest, [{"type": 1}])
        self.assertEqual(rc, 0, stderr)
        # Every undo step succeeded: a TLS context or token key still held when the engine is
        # unloaded, or a failing finalisation, would have been logged here.
        self.assertEqual(errors(stderr), [])
        return stderr

    def test_early_answers(self):
        with_env = lambda **extra: dict(self.fixture.env, **extra)  # noqa: E731
        invalid = "Error parsing options: the argument ('%s') for option '--port' is invalid.\n"
        test_answer = "The program doesn't contain tests.\n"
        for args in (["test"], ["test", "--help"]):
            with self.subTest(args=args):
                self.assertEqual(self.run_tvlink(args), (1, b"", test_answer))
        # A wrong command line: what is wrong, then the usage, on standard error; exit code 2.
        cases = [
            (["--port", "70000"], None, invalid % "70000"),
            (["--port", "-1"], None, invalid % "-1"),
            (["--port", "http"], None, invalid % "http"),
            ([], with_env(TVLINK_PORT="65536"),
             "Error parsing options: the argument ('65536') for option 'port' is invalid.\n"),
            (["--port"], None, re.compile(r"^Error parsing options: .*'--port'.*\.\n")),
            (["--port", "1", "--port", "2"], None,
             re.compile(r"^Error parsing options: .*'--port'.*\.\n")),
        ]
        for args, env, expected in cases:
            with self.subTest(args=args):
                rc, out, err = self.run_tvlink(args, env)
                self.assertEqual((rc, out), (2, b""))
                first, usage = err.split("\n", 1)
                if isinstance(expected, str):
                    self.assertEqual(first + "\n", expected)
                else:
                    self.assertRegex(first + "\n", expected)
                self.assertTrue(usage.startswith("usage: tvlink "), usage)
                self.assertIn("Program options:\n", usage)
        # Help on standard output, exit code 0.
        for args, env in ((["--help"], None), (["-h"], None), ([], with_env(TVLINK_HELP=""))):
            with self.subTest(args=args, env=env is not None):
                rc, out, err = self.run_tvlink(args, env)
                out = out.decode()
                self.assertEqual((rc, err), (0, ""))
                self.assertTrue(out.startswith("usage: tvlink "), out)
                self.assertIn("Program options:\n", out)
                self.assertRegex(out, r"-h \[ --help \] +Show help")
                self.assertRegex(out, r"-p \[ --port \] port +Port to listen on")
                self.assertRegex(out, r"--version +Show the version")
                self.assertNotIn("args", out)
        rc, out, err = self.run_tvlink(["--version"])
        self.assertEqual((rc, err), (0, ""))
        # The version nativeInfo gives.
        self.assertEqual(out.decode(), "tvlink (Tavinel) 6.1.1\n")

    def test_handshake_proxy_and_clean_close(self):
        host = self.start()
        self.assertEqual(host.first_frame, peer.HOST_HANDSHAKE)
        channel = peer.api(host)
        info = channel.call("proxyInfo")
        self.assertRegex(info.auth, SECRET)
        self.assertIn(info.port, peer.listening_ports())
        native = channel.call("nativeInfo")
        self.assertEqual((native.platform, native.version),
                         ("linux-" + os.uname().machine, "6.1.1"))
        # Without the secret the proxy redirects to the extension's error page.
        status, _, location = peer.curl_through(info.port, None, "http://localhost:1/")
        self.assertEqual(status, 307)
        self.assertEqual(location, peer.ERROR_PAGE + "?url=http://localhost:1&errorCode=1")

        other = self.start()
        self.assertNotEqual(peer.api(other).call("proxyInfo").auth, info.auth)
        self.close(other)
        self.close(host)
        self.assertNotIn(info.port, peer.listening_ports())

    def test_port_from_the_command_line_and_the_environment(self):
        port, other = peer.free_port(), peer.free_port()
        env = self.fixture.env
        cases = [
            (["--port", str(port)], env, port),
            (["-p", str(port), "chrome-extension://test/", "--parent-window=0", "more"], env, port),
            ([], dict(env, TVLINK_PORT=str(port)), port),
            (["--port", str(port)], dict(env, TVLINK_PORT=str(other)), port),
            ([], dict(env, tvlink_port=str(other)), None),
            (["--port", "0"], env, None),
            (["chrome-extension://test/", "test"], env, None),
        ]
        for args, environment, expected in cases:
            with self.subTest(args=args):
                host = self.start(args, environment)
                bound = peer.api(host).call("proxyInfo").port
                if expected is None:
                    self.assertNotIn(bound, (0, other))
                else:
                    self.assertEqual(bound, expected)
                self.assertIn(bound, peer.listening_ports())
                self.close(host)

    def test_tokens_certificates_and_login(self):
        slot1_serial, _ = self.fixture.client_token(1, "Second client", max_retries=2)
        try:
            host = self.start()
            channel = peer.api(host)
            guids = sorted(t.guid for t in channel.call("queryTokens"))
            self.assertEqual(guids, sorted([self.guid, peer.token_guid(slot1_serial)]))

            mine = channel.call("queryCerts", '{"tags":[0],"tokenGuids":["%s"]}' % self.guid)
            issued = peer.der_of(self.client_pem)
            self.assertEqual(len(mine), 1)
            self.assertEqual(mine[0].body, issued)
            self.assertEqual((mine[0].tags, mine[0].tokenGuid), ([0], self.guid))
            self.assertEqual(mine[0].guid, peer.token_cert_guid(issued, self.guid))
            trusted = channel.call("queryCerts", '{"tags":[1]}')
            ca = peer.der_of(os.path.join(self.fixture.pki, "ca.crt"))
            self.assertIn((peer.trusted_cert_guid(ca), ca, None),
                          [(c.guid, c.body, c.tokenGuid) for c in trusted])
            self.assertEqual(len(channel.call("queryCerts", '{"tags":[0,1]}')), 2 + len(trusted))
            # The second: the parser stops inside a character, which its text then quotes.
            for text in ('{"tags":[0]', "\u00e9"):
                with self.assertRaises(ApiException) as bad:
                    channel.call("queryCerts", text)
                self.assertEqual(bad.exception.code, ErrorCode.wrongArguments)

            cert = mine[0].guid
            cases = [
                ("connect", ("localhost", 70000, cert), ErrorCode.wrongArguments,
                 "Port must be in 0..65535"),
                ("connect", ("localhost", 443, trusted[0].guid), ErrorCode.wrongArguments,
                 "Token with such guid is absent"),
                # Before login the token shows no private key.
                ("connect", ("localhost", 443, cert), ErrorCode.privateKeyNotFound, ""),
                ("login", (self.guid, ""), ErrorCode.wrongPin, ""),
                ("login", ("1#none", "x"), ErrorCode.wrongArguments,
                 "Token with such guid is absent"),
                ("login", (self.guid, "00000000"), ErrorCode.wrongPin,
                 "PKCS11: CKR_PIN_INCORRECT"),
            ]
            for method, args, code, text in cases:
                with self.subTest(method=method, args=args):
                    with self.assertRaises(ApiException) as failure:
                        channel.call(method, *args)
                    self.assertEqual((failure.exception.code, failure.exception.additionalInfo),
                                     (code, text))
            self.assertIsNone(channel.call("login", self.guid, peer.USER_PIN))
            self.assertIsNone(channel.call("connect", "localhost", 443, cert))

            # Two wrong PINs lock the second token's user PIN.
            second = peer.token_guid(slot1_serial)
            outcomes = []
            for _ in range(3):
                with self.assertRaises(ApiException) as failure:
                    channel.call("login", second, "00000000")
                outcomes.append((failure.exception.code, failure.exception.additionalInfo))
            self.assertEqual(outcomes[-1], (ErrorCode.blockedPin, "PKCS11: CKR_PIN_LOCKED"))
            with self.assertRaises(ApiException) as locked:
                channel.call("login", second, peer.USER_PIN)
            self.assertEqual(locked.exception.code, ErrorCode.blockedPin)
            # The certificate dump of connect is one of the log lines.
            self.assertIn("-----BEGIN CERTIFICATE-----", host.stderr())
            self.close(host)
        finally:
            self.fixture.util("remove", "--slot", "1")

    def test_token_events_and_a_page_through_the_proxy(self):
        site = peer.free_port()
        log = open(os.path.join(WORK.name, "gnutls-serv.log"), "wb")
        server = self.fixture.start_site(site, PAGE, log)
        try:
            host = self.start()
            channel, event_channel = peer.api(host), peer.events(host)
            self.assertEqual(event_channel.call("waitForEvent"), EventType.logEntry)
            self.assertRegex(event_channel.call("logEntry").message, r", build: ")
            self.assertEqual(event_channel.call("waitForEvent"), EventType.logEntry)
            self.assertRegex(event_channel.call("logEntry").message, r"^Detect attaching of ")

            info = channel.call("proxyInfo")
            cert = channel.call("queryCerts", '{"tags":[0]}')[0].guid
            url = "http://localhost:%d/" % site
            status, _, location = peer.curl_through(info.port, info.auth, url)
            self.assertEqual((status, location), (307, peer.LOGIN_PAGE + "#" + url[:-1]))

            channel.call("login", self.guid, peer.USER_PIN)
            channel.call("connect", "localhost", site, cert)
            status, body, _ = peer.curl_through(info.port, info.auth, url)
            self.assertEqual((status, body), (200, PAGE))

            # The token goes: its site's context goes with it; it comes back: same GUID.
            channel.call("startEventLoop")
            self.fixture.util("remove", "--slot", "0")
            self.assertEqual(self.next_event(event_channel), EventType.tokenDisconnected)
            self.assertEqual(event_channel.call("tokenDisconnected"), self.guid)
            self.assertEqual(channel.call("queryTokens"), [])
            status, _, location = peer.curl_through(info.port, info.auth, url)
            self.assertEqual((status, location), (307, peer.LOGIN_PAGE + "#" + url[:-1]))

            self.fixture.util("insert", "--slot", "3", "--serial", self.serial)
            self.assertEqual(self.next_event(event_channel), EventType.tokenConnected)
            self.assertEqual(event_channel.call("tokenConnected"), self.guid)
            self.assertEqual([t.guid for t in channel.call("queryTokens")], [self.guid])
            # Finalising PKCS#11 ends the slot wait, so the close ends the host.
            self.close(host)
        finally:
            self.fixture.util("remove", "--slot", "3")
            self.fixture.util("insert", "--slot", "0", "--serial", self.serial)
            server.kill()
            server.wait()
            log.close()

    def next_event(self, channel):
        """The next event that is not a log record."""
        while True:
            kind = channel.call("waitForEvent")
            if kind != EventType.logEntry:
                return kind
            channel.call("logEntry")

    def misbehaving(self, fault):
        return dict(self.fixture.env, TVLINK_PKCS11_MODULE=MISBEHAVING, TV_MISBEHAVE=fault)

    def test_failed_start_up_exits_non_zero(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        faulty = "PKCS#11 module %s: " % MISBEHAVING
        cases = [
            ("module", [], dict(self.fixture.env, TVLINK_PKCS11_MODULE="/nonexistent/module.so"),
             "/nonexistent/module.so"),
            ("port in use", ["--port", str(port)], self.fixture.env, ""),
            # A faulty module: no list, an empty entry (one tvengine calls for the host's keys), a
            # slot list that keeps growing, past its room, of a huge count. Nothing is called
            # through an empty entry, none keeps tvlink, none makes it allocate the count.
            ("no list", [], self.misbehaving("no-list"),
             faulty + "C_GetFunctionList answered CKR_OK with no function list"),
            ("no C_Sign", [], self.misbehaving("no-entry:C_Sign"),
             faulty + "its function list has no C_Sign"),
            ("no C_FindObjects", [], self.misbehaving("no-entry:C_FindObjects"),
             faulty + "its function list has no C_FindObjects"),
            ("slot list without end", [], self.misbehaving("endless:C_GetSlotList"),
             faulty + "C_GetSlotList answered CKR_BUFFER_TOO_SMALL 3 times in a row"),
            ("slot list past its room", [], self.misbehaving("past-room:C_GetSlotList"),
             faulty + "C_GetSlotList answered 2 for a room of 1"),
            ("huge slot count", [], self.misbehaving("huge:C_GetSlotList"),
             faulty + "C_GetSlotList announced a slot count of 18446744073709551614, more than "
                      "the 1024 taken"),
        ]
        try:
            for name, args, env, reason in cases:
                with self.subTest(name):
                    rc, out, err = self.run_tvlink(args, env)
                    self.assertEqual(rc, 1, err)
                    self.assertEqual(out, b"")  # no handshake: start-up stopped before it
                    # The failure, and nothing else: the undo steps all succeeded.
                    self.assertEqual(len(errors(err)), 1, err)
                    self.assertIn(reason, errors(err)[0])
        finally:
            taken.close()

    def test_what_a_faulty_module_answers_of_a_token_is_left_out_naming_the_module(self):
        # The token's search without end, its vendor list without the profile entry, or its
        # profile list growing between its two reads: the token is left out. A certificate whose
        # id is 1 GiB, or whose values grow between their two reads: the certificate is left out
        # (the token has no other). tvlink starts and says why, once. A slot gone between the
        # slot list and its slot or token info is left out without a word (None).
        cases = [
            ("endless:C_FindObjects", [],
             "C_FindObjects found more than 4096 objects without an end"),
            ("no-entry:C_EX_ProfileControl", [], "its function list has no C_EX_ProfileControl"),
            ("grows:C_EX_ProfileControl", [],
             "C_EX_ProfileControl answered CKR_BUFFER_TOO_SMALL for the room it had asked for"),
            ("huge:C_GetAttributeValue", [self.guid],
             "C_GetAttributeValue announced an id of 1073741824, more than the 1024 taken"),
            ("grows:C_GetAttributeValue", [self.guid],
             "C_GetAttributeValue answered [0-9]+ for a room of [0-9]+"),
            ("gone:C_GetSlotInfo", [self.guid], None),
            ("gone:C_GetTokenInfo", [self.guid], None),
        ]
        for fault, tokens, words in cases:
            with self.subTest(fault):
                host = self.start(env=self.misbehaving(fault))
                self.assertEqual([t.guid for t in peer.api(host).call("queryTokens")], tokens)
                host.send({"type": 1})
                rest, rc, stderr = host.finish()
                self.assertEqual((rest, rc), ([{"type": 1}], 0), stderr)
                if words is None:
                    self.assertEqual(errors(stderr), [], stderr)
                    continue
                self.assertEqual(len(errors(stderr)), 1, stderr)
                self.assertRegex(errors(stderr)[0],
                                 re.escape("PKCS#11 module %s: " % MISBEHAVING) + words)

    def test_slot_events_without_end_are_refused_once_naming_the_module(self):
        # Every wait answers an event at once: refused before any is handled, said once, the
        # extension sees no token event, and the module is no longer watched (the event loop's
        # thread ends).
        host = self.start(env=self.misbehaving("endless:C_WaitForSlotEvent"))
        channel, event_channel = peer.api(host), peer.events(host)
        self.assertEqual([t.guid for t in channel.call("queryTokens")], [self.guid])
        self.assertEqual(event_channel.call("waitForEvent"), EventType.logEntry)
        event_channel.call("logEntry")
        threads = host.threads()  # both tasks answer by now
        channel.call("startEventLoop")
        words = "PKCS#11 module %s: C_WaitForSlotEvent answered more than 1024 events without " \
                "CKR_NO_EVENT" % MISBEHAVING
        while True:
            self.assertEqual(event_channel.call("waitForEvent"), EventType.logEntry)
            if words in event_channel.call("logEntry").message:
                break
        host.wait_for_fewer_threads(threads + 1)
        self.assertEqual([t.guid for t in channel.call("queryTokens")], [self.guid])
        host.send({"type": 1})
        rest, rc, stderr = host.finish()
        self.assertEqual((rest, rc), ([{"type": 1}], 0), stderr)
        self.assertEqual(len(errors(stderr)), 1, stderr)
        self.assertIn(words, errors(stderr)[0])

    def test_slot_events_that_change_nothing_pace_the_slot_waits_said_once(self):
        # Every blocking wait answers at once an event of the token's slot, which still holds the
        # same token: said once, and the next waits come after a pause, so the close still ends
        # tvlink at once.
        host = self.start(env=self.misbehaving("spins:C_WaitForSlotEvent"))
        channel, event_channel = peer.api(host), peer.events(host)
        channel.call("startEventLoop")
        words = "PKCS#11 module %s: C_WaitForSlotEvent answered an event that changed no slot" \
            % MISBEHAVING
        getters = {EventType.logEntry: "logEntry", EventType.tokenConnected: "tokenConnected",
                   EventType.tokenDisconnected: "tokenDisconnected"}
        while True:
            kind = event_channel.call("waitForEvent")
            taken = event_channel.call(getters[kind])
            if kind == EventType.logEntry and words in taken.message:
                break
        host.send({"type": 1})
        rest, rc, stderr = host.finish()
        self.assertEqual((rest, rc), ([{"type": 1}], 0), stderr)
        self.assertEqual(stderr.count(words), 1, stderr)

    def test_a_module_that_does_not_finalise_does_not_keep_tvlink(self):
        # Its slot wait cannot end: tvlink ends without it, saying so.
        host = self.start(env=self.misbehaving("fails:C_Finalize"))
        peer.api(host).call("startEventLoop")
        host.send({"type": 1})
        rest, rc, stderr = host.finish()
        self.assertEqual((rest, rc), ([{"type": 1}], 1), stderr)
        self.assertIn("[error]: The PKCS#11 module did not finalise (PKCS11: CKR_GENERAL_ERROR): "
                      "tvlink ends without waiting for its slot wait", stderr)

    def test_a_reply_over_the_frame_limit_is_an_error_the_extension_sees(self):
        # Twelve self-signed GOST CA certificates of 100 KB each: as the answer of queryCerts
        # they are more than one frame may carry.
        stores = os.path.join(WORK.name, "big-stores")
        os.makedirs(os.path.join(stores, "ROOT"), exist_ok=True)
        config = os.path.join(WORK.name, "big.cnf")
        with open(config, "w") as c:
            c.write("[req]\ndistinguished_name = dn\n[dn]\n[ext]\n"
                    "basicConstraints = critical,CA:TRUE\nkeyUsage = keyCertSign\n"
                    "nsComment = \"%s\"\n" % ("x" * 100000))
        key = os.path.join(WORK.name, "big.key")
        peer.run(["openssl", "genpkey", "-engine", TVENGINE, "-algorithm", "gost2012_256",
                  "-pkeyopt", "paramset:A", "-out", key])
        for i in range(12):
            peer.run(["openssl", "req", "-engine", TVENGINE, "-config", config, "-new", "-x509",
                      "-key", key, "-subj", "/CN=big %d" % i, "-extensions", "ext", "-days", "2",
                      "-out", os.path.join(stores, "ROOT", "big-%d.pem" % i)])
        host = self.start(env=dict(self.fixture.env, TV_CERT_STORE_DIR=stores))
        channel = peer.api(host)
        with self.assertRaises(TApplicationException) as failure:
            channel.call("queryCerts", '{"tags":[1]}')
        self.assertRegex(failure.exception.message,
                         r"^The reply of \d+ bytes is larger than a native-messaging frame may be$")
        self.assertEqual(channel.call("nativeInfo").version, "6.1.1")  # the channel goes on
        host.send({"type": 1})
        rest, rc, stderr = host.finish()
        self.assertEqual((rest, rc), ([{"type": 1}], 0))
        self.assertIn("Refused to send a native-messaging frame of", stderr)


if __name__ == "__main__":
    peer.main(WORK)
