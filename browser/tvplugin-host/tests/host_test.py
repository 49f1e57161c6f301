"""tvplugin-host alone, driven over its standard input and output as Chromium drives it: the
plug-ins' properties and calls, answers by id, plug-in 1's page functions, several page objects
on one connection, the library lookup, and framing errors that end the connection with a log
line; and a PIN cache shared by hosts of two pages over one token folder, where a PIN one page
removes takes the token from every page that had it only through the cache.

usage: host_test.py <tvplugin-host> [<softtoken-util>]
"""
import json
import os
import select
import struct
import subprocess
import sys
import tempfile
import unittest

HOST = os.path.abspath(sys.argv[1])
TOKEN_UTIL = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
del sys.argv[1:]
if os.environ.get("TV_TEST_TMP"):
    os.makedirs(os.environ["TV_TEST_TMP"], exist_ok=True)
MIB = 1024 * 1024
PLUGIN2 = "application/x-tavinel-plugin"
PLUGIN1 = "application/x-tavinel-pki"


class Host:
    """One host process, as one page connection."""

    def __init__(self, env=None):
        self.proc = subprocess.Popen([HOST, "chrome-extension://test/"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=dict(os.environ, **(env or {})))
        self.pending = b""

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, message):
        body = json.dumps(message).encode()
        self.write(struct.pack("<I", len(body)) + body)

    def read_exactly(self, size, timeout=60):
        while len(self.pending) < size:
            ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
            if not ready:
                raise AssertionError("no answer within %d s" % timeout)
            chunk = os.read(self.proc.stdout.fileno(), 1 << 20)
            if not chunk:
                raise AssertionError("the host closed its output")
            self.pending += chunk
        out, self.pending = self.pending[:size], self.pending[size:]
        return out

    def recv(self):
        (size,) = struct.unpack("<I", self.read_exactly(4))
        self.last_size = size
        return json.loads(self.read_exactly(size))

    def finish(self, timeout=60, close=True):
        """Ends the input (when asked), waits for the exit; the exit status and the log."""
        if close:
            self.proc.stdin.close()
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the host did not end")
        rest = self.pending + self.proc.stdout.read()
        self.proc.stdout.close()
        log = self.proc.stderr.read().decode(errors="replace")
        self.proc.stderr.close()
        if not close:
            self.proc.stdin.close()
        # Standard output carried whole frames and nothing else.
        while rest:
            (size,) = struct.unpack("<I", rest[:4])
            json.loads(rest[4:4 + size])
            rest = rest[4 + size:]
        return status, log


def created(mime, env=None):
    host = Host(env)
    host.send({"type": "create", "mime": mime})
    answer = host.recv()
    if answer != {"type": "created"}:
        host.finish()
        raise AssertionError("no instance: %s" % answer)
    return host


class PluginTwo(unittest.TestCase):
    def test_properties_as_the_page_reads_and_writes_them(self):
        host = created(PLUGIN2)
        host.send({"type": "get", "id": 1, "name": "version"})
        self.assertEqual(host.recv(), {"type": "result", "id": 1, "status": "resolved",
                                       "value": "4.10.1.0"})
        host.send({"type": "get", "id": 2, "name": "errorCodes"})
        codes = host.recv()["value"]
        constants = [name for name in codes if name.isupper()]
        self.assertEqual((len(constants), codes["BAD_PARAMS"], codes["PIN_INCORRECT"],
                          codes["DUPLICATE_EXTENSION"]), (188, 2, 17, 202))
        host.send({"type": "get", "id": 3, "name": "HASH_TYPE_SHA384"})
        self.assertEqual(host.recv()["value"], 48)
        # version: written and dropped; a constant: refused.
        host.send({"type": "set", "id": 4, "name": "version", "value": "5"})
        self.assertEqual(host.recv(), {"type": "result", "id": 4, "status": "resolved"})
        host.send({"type": "get", "id": 5, "name": "version"})
        self.assertEqual(host.recv()["value"], "4.10.1.0")
        host.send({"type": "set", "id": 6, "name": "CERT_CATEGORY_USER", "value": 5})
        self.assertEqual(host.recv(), {"type": "result", "id": 6, "status": "thrown",
                                       "message": "Cannot set read-only property "
                                                  "CERT_CATEGORY_USER"})
        status, log = host.finish()
        self.assertEqual(status, 0, log)
        self.assertIn("][info]: Released the plug-in instance", log)

    def test_calls_in_flight_answer_by_id(self):
        host = created(PLUGIN2)
        host.send({"type": "call", "id": 7, "method": "authenticate", "args": [1, "a", "b", 4]})
        host.send({"type": "call", "id": 3, "method": "changePin", "args": [1]})
        host.send({"type": "call", "id": 5, "method": "enumerateDevices", "args": []})
        answers = {}
        for _ in range(3):
            answer = host.recv()
            answers[answer["id"]] = answer
        self.assertEqual(answers[7]["status"], "thrown")
        self.assertEqual(answers[7]["message"], "Too many arguments, expected 3.")
        self.assertEqual(answers[3]["message"], "Error: Argument 4 is not optional.")
        self.assertIn(answers[5]["status"], ("resolved", "rejected"))
        host.send({"type": "call", "id": 8, "method": "noSuchMethod"})
        self.assertEqual(host.recv(), {"type": "result", "id": 8, "status": "thrown",
                                       "message": "No such method: noSuchMethod"})
        self.assertEqual(host.finish()[0], 0)

    def test_a_whole_frame_is_read_and_an_answer_over_a_frame_refused(self):
        host = created(PLUGIN2)
        # A request of exactly 1 MiB, whose answer (the method's name in the error) is larger.
        head = '{"type":"call","id":9,"method":"'
        tail = '"}'
        name = "m" * (MIB - len(head) - len(tail))
        body = (head + name + tail).encode()
        self.assertEqual(len(body), MIB)
        host.write(struct.pack("<I", len(body)) + body)
        self.assertEqual(host.recv(), {"type": "result", "id": 9, "status": "refused",
                                       "message": "The answer is larger than 1 MiB"})
        status, log = host.finish()
        self.assertEqual(status, 0)
        self.assertIn("][error]: The answer to call 9 is larger than a native-messaging frame",
                      log)


class PluginOne(unittest.TestCase):
    def test_callback_form_calls_a_page_function_later(self):
        host = created(PLUGIN1)
        host.send({"type": "get", "id": 1, "name": "version"})
        self.assertEqual(host.recv()["value"], "4.10.1.0")
        host.send({"type": "call", "id": 2, "method": "login",
                   "args": [1, "1234", {"$function": 11}, {"$function": 12}]})
        self.assertEqual(host.recv(), {"type": "result", "id": 2, "status": "resolved"})
        called = host.recv()
        self.assertEqual(called["type"], "function")
        self.assertIn(called["function"], (11, 12))
        self.assertIsInstance(called["args"], list)
        # Without functions the answer is the call's own.
        host.send({"type": "call", "id": 3, "method": "login", "args": [1]})
        self.assertEqual(host.recv()["message"], "Error: Argument 2 is not optional.")
        self.assertEqual(host.finish()[0], 0)

    def test_options_left_out_before_the_functions(self):
        # Methods whose options are not read take the two functions in their place, and answer
        # through exactly one of them.
        host = created(PLUGIN1)
        no_device = [3, "No device has been found"]
        cases = [("getJournal", [99, "01"], 12, no_device),
                 ("getPublicKeyValue", [99, "01"], 12, no_device),
                 ("getStoreCertificate", ["00:11"], 12, [2, "Bad parameters"]),
                 ("enumerateStoreCertificates", [], 11, None)]
        for number, (method, args, function, answered) in enumerate(cases):
            with self.subTest(method):
                host.send({"type": "call", "id": number, "method": method,
                           "args": args + [{"$function": 11}, {"$function": 12}]})
                # A later call in the callback form: its function comes after theirs.
                host.send({"type": "call", "id": 100 + number, "method": "logout",
                           "args": [99, {"$function": 13}, {"$function": 13}]})
                heard = []
                while not heard or heard[-1].get("function") != 13:
                    heard.append(host.recv())
                results = [m for m in heard if m["type"] == "result" and m["id"] == number]
                calls = [m for m in heard if m["type"] == "function" and m["function"] != 13]
                self.assertEqual(len(results), 1, heard)
                self.assertEqual(results[0]["status"], "resolved", heard)
                self.assertEqual([m["function"] for m in calls], [function], heard)
                if answered is not None:
                    self.assertEqual(calls[0]["args"], answered)
                else:
                    self.assertIsInstance(calls[0]["args"][0], list)
        self.assertEqual(host.finish()[0], 0)


class Connection(unittest.TestCase):
    def test_requests_around_the_one_instance(self):
        host = Host()
        host.send({"type": "get", "id": 1, "name": "version"})
        self.assertEqual(host.recv(), {"type": "result", "id": 1, "status": "refused",
                                       "message": "No plug-in instance: create one first"})
        host.send({"type": "create", "mime": "application/x-shockwave-flash"})
        self.assertEqual(host.recv(), {"type": "failed",
                                       "message": "No plug-in serves this MIME type"})
        host.send({"type": "create", "mime": PLUGIN2})
        self.assertEqual(host.recv(), {"type": "created"})
        host.send({"type": "create", "mime": PLUGIN1})
        self.assertEqual(host.recv()["type"], "failed")
        host.send({"type": "release"})
        host.send({"type": "get", "id": 2, "name": "version"})
        self.assertEqual(host.recv()["message"], "The plug-in instance was released")
        self.assertEqual(host.finish()[0], 0)

    def test_page_objects_sharing_the_connection(self):
        host = Host()
        for instance in (1, 2):
            host.send({"type": "create", "mime": PLUGIN2, "instance": instance})
            self.assertEqual(host.recv(), {"type": "created", "instance": instance})
        host.send({"type": "call", "id": 1, "method": "authenticate", "args": [1, "a", "b", 4],
                   "instance": 1})
        host.send({"type": "get", "id": 1, "name": "version", "instance": 2})
        self.assertEqual(host.recv(), {"type": "result", "id": 1, "status": "thrown",
                                       "message": "Too many arguments, expected 3.",
                                       "instance": 1})
        self.assertEqual(host.recv(), {"type": "result", "id": 1, "status": "resolved",
                                       "value": "4.10.1.0", "instance": 2})
        host.send({"type": "release", "instance": 1})
        for instance in (1, 2):
            host.send({"type": "get", "id": 2, "name": "version", "instance": instance})
        self.assertEqual(host.recv(), {"type": "result", "id": 2, "status": "refused",
                                       "message": "The plug-in instance was released",
                                       "instance": 1})
        self.assertEqual(host.recv()["value"], "4.10.1.0")
        status, log = host.finish()
        self.assertEqual(status, 0, log)
        self.assertEqual(log.count("Released the plug-in instance"), 2, log)

    def test_libraries_beside_the_program_or_in_an_absolute_folder(self):
        real = os.path.dirname(os.path.realpath(os.path.join(os.path.dirname(HOST),
                                                             "libnpTavinelPlugin.so")))
        host = created(PLUGIN2, {"TVPLUGIN_HOST_PLUGIN_DIR": real})
        self.assertEqual(host.finish()[0], 0)
        with tempfile.TemporaryDirectory(dir=os.environ.get("TV_TEST_TMP")) as empty:
            for folder, why in ((empty, "Cannot load the plug-in library"),
                                ("plugin2", "TVPLUGIN_HOST_PLUGIN_DIR must be an absolute path")):
                host = Host({"TVPLUGIN_HOST_PLUGIN_DIR": folder})
                host.send({"type": "create", "mime": PLUGIN2})
                self.assertEqual(host.recv(), {"type": "failed",
                                               "message": "The plug-in could not be started"})
                status, log = host.finish()
                self.assertEqual(status, 0)
                self.assertIn("][error]: No plug-in instance for the page: " + why, log)


@unittest.skipIf(TOKEN_UTIL is None, "no softtoken-util given")
class PinCacheAcrossHosts(unittest.TestCase):
    """Two pages' hosts, as two browser tabs have them, over one token folder and one user's
    PIN cache."""

    PIN = "12345678"

    def setUp(self):
        self.work = tempfile.TemporaryDirectory(dir=os.environ.get("TV_TEST_TMP"))
        folder = self.work.name
        self.env = {"TV_SOFTTOKEN_DIR": os.path.join(folder, "tokens"),
                    "XDG_CONFIG_HOME": os.path.join(folder, "config"),
                    "XDG_STATE_HOME": os.path.join(folder, "state"),
                    "XDG_RUNTIME_DIR": folder}
        env = dict(os.environ, **self.env)
        subprocess.run([TOKEN_UTIL, "create", "--slot", "0", "--label", "T0", "--so-pin",
                        "87654321", "--pin", self.PIN], check=True, env=env,
                       stdout=subprocess.DEVNULL)
        subprocess.run([TOKEN_UTIL, "gen-gost", "--slot", "0", "--pin", self.PIN, "--type",
                        "2012-256", "--id", "01", "--label", "sign"], check=True, env=env,
                       stdout=subprocess.DEVNULL)
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            status, log = host.finish()
            self.assertEqual(status, 0, log)
        self.work.cleanup()

    def page(self):
        host = created(PLUGIN2, self.env)
        self.hosts.append(host)
        host.calls = 0
        return host

    @staticmethod
    def ask(host, method, *args):
        """The call's outcome: ("resolved", value) or ("rejected", text)."""
        host.calls += 1
        host.send({"type": "call", "id": host.calls, "method": method, "args": list(args)})
        answer = host.recv()
        return answer["status"], answer.get("value", answer.get("message"))

    def test_a_removed_pin_ends_the_logins_other_pages_had_through_the_cache(self):
        first, second, third = self.page(), self.page(), self.page()
        for host in (first, second, third):
            self.assertEqual(self.ask(host, "enumerateDevices"), ("resolved", [0]))
        self.assertEqual(self.ask(first, "login", 0, self.PIN)[0], "resolved")
        self.assertEqual(self.ask(first, "savePin", 0)[0], "resolved")
        # Pages enumerating now find the token logged in from the cache; the third also logs
        # in itself, which the cache answers as a login already there.
        for host in (second, third):
            self.assertEqual(self.ask(host, "enumerateDevices"), ("resolved", [0]))
        self.assertEqual(self.ask(third, "login", 0, self.PIN), ("rejected", "93"))
        logged_in = [("resolved", True), ("resolved", True), ("resolved", ["01"])]
        logged_out = [("resolved", False), ("resolved", False), ("rejected", "19")]
        state = lambda host: [self.ask(host, "getDeviceInfo", 0, 1),
                              self.ask(host, "getDeviceInfo", 0, 2),
                              self.ask(host, "enumerateKeys", 0, "")]
        self.assertEqual(state(second), logged_in)
        self.assertEqual(self.ask(first, "removePin", 0), ("resolved", True))
        # Without enumerating again: the page that had the token only through the cache lost it;
        # a page whose own login was refused as already there lost it too, as within one host.
        rows = [("the page that removed it", first, logged_out),
                ("a page logged in only through the cache", second, logged_out),
                ("a page that asked to log in too", third, logged_out)]
        for name, host, expected in rows:
            with self.subTest(name):
                self.assertEqual(state(host), expected)
        # Logging in again works in every page.
        self.assertEqual(self.ask(second, "login", 0, self.PIN)[0], "resolved")
        self.assertEqual(self.ask(second, "enumerateKeys", 0, ""), ("resolved", ["01"]))


class Framing(unittest.TestCase):
    def test_refused_input_ends_the_connection_with_a_log_line(self):
        call = json.dumps({"type": "call", "id": 1, "method": "login", "args": [1, "secret"]})
        cases = [
            ("zero length", struct.pack("<I", 0), True,
             "Ended the page connection: a frame that is not JSON (at byte 1)"),
            ("1 MiB + 1, body never sent", struct.pack("<I", MIB + 1), False,
             "Refused a native-messaging frame of 1048577 bytes: the limit is 1048576 bytes"),
            ("invalid JSON", struct.pack("<I", 30) + call[:30].encode(), True,
             "Ended the page connection: a frame that is not JSON (at byte 31)"),
            ("body cut short", struct.pack("<I", 50) + b'{"type":', True,
             "Ended the page connection: FixedLengthSource: unexpected EOF"),
            ("not a request", struct.pack("<I", 3) + b"[1]", True,
             "Ended the page connection: The request is not a JSON object"),
        ]
        for name, data, close, line in cases:
            with self.subTest(name):
                host = created(PLUGIN2)
                host.write(data)
                # The host ends by itself, also while its input stays open.
                status, log = host.finish(close=close)
                self.assertEqual(status, 1, log)
                self.assertIn("][error]: " + line, log)
                self.assertIn("Released the plug-in instance", log)
                self.assertNotIn("secret", log)


class Pkcs11Module(unittest.TestCase):
    def test_a_module_that_does_not_load_or_start_is_logged_once_with_its_path_and_reason(self):
        with tempfile.TemporaryDirectory(dir=os.environ.get("TV_TEST_TMP")) as folder:
            missing = os.path.join(folder, "missing.so")
            # The software token beside the host, its C_Initialize failing as a vendor module's
            # does when its service is down.
            token = os.path.join(os.path.dirname(HOST), "libtvpkcs11onyx.so")
            down = {"TV_SOFTTOKEN_DIR": folder, "TV_SOFTTOKEN_FAULTS": "C_Initialize:1:0x30"}
            cases = [
                (missing, {}, missing + ": cannot open shared object file"),
                (folder, {}, folder + ": cannot read file data: Is a directory"),
                ("relative.so", {}, "TVPLUGIN_PKCS11_MODULE=relative.so is not an absolute path"),
                (token, down, token + " does not start: C_Initialize answered 0x30"),
            ]
            for module, env, reason in cases:
                with self.subTest(module):
                    host = Host(dict(env, TVPLUGIN_PKCS11_MODULE=module))
                    for instance in (1, 2):
                        host.send({"type": "create", "mime": PLUGIN2, "instance": instance})
                        self.assertEqual(host.recv()["type"], "created")
                        host.send({"type": "call", "id": 1, "method": "enumerateDevices",
                                   "args": [], "instance": instance})
                        self.assertEqual(host.recv()["message"], "14")
                    status, log = host.finish()
                    self.assertEqual(status, 0, log)
                    lines = [line for line in log.splitlines() if "PKCS#11 module" in line]
                    self.assertEqual(len(lines), 1, log)
                    self.assertIn("][error]: ", lines[0])
                    self.assertIn(reason, lines[0])
        host = created(PLUGIN2)
        status, log = host.finish()
        self.assertNotIn("PKCS#11 module", log)


if __name__ == "__main__":
    sys.exit(0 if unittest.main(verbosity=2, exit=False).result.wasSuccessful() else 1)
