"""tvplugin-host alone, driven over its standard input and output as Chromium drives it: the
plug-ins' properties and calls, answers by id, plug-in 1's page functions, several page objects
on one connection, the library lookup, and framing errors that end the connection with a log
line; and a PIN cache shared by hosts of two pages over one token folder, where a PIN one page
removes takes the token from every page that had it only through the cache, and the login and
PIN state of pages in hosts of their own, over PIN changes, wrong PINs, swapped tokens, a PIN
cache whose disk is full, and a module that shares one login among programs.

A faulty vendor module (the misbehaving module of tests/support) is named with what it did, and
fails the pages' calls instead of the host; one whose call never returns does not keep the host
once its page has gone.

usage: host_test.py <tvplugin-host> [<softtoken-util> [<misbehaving module>]]
"""
import base64
import ctypes
import errno
import hashlib
import json
import os
import random
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests/support"))
import unittest_main  # noqa: E402

HOST = os.path.abspath(sys.argv[1])
TOKEN_UTIL = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
MISBEHAVING = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
del sys.argv[1:]
if os.environ.get("TV_TEST_TMP"):
    os.makedirs(os.environ["TV_TEST_TMP"], exist_ok=True)
MIB = 1024 * 1024
PLUGIN2 = "application/x-tavinel-plugin"
PLUGIN1 = "application/x-tavinel-pki"
LIBC = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNS, MS_REC, MS_PRIVATE, MNT_DETACH = 0x20000, 0x4000, 1 << 18, 2
MS_RDONLY, MS_REMOUNT, MS_BIND = 1, 32, 4096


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


class PagesOverOneTokenFolder(unittest.TestCase):
    """Pages' hosts, as browser tabs have them, over one token folder and one user's PIN
    cache."""

    def setUp(self):
        self.work = tempfile.TemporaryDirectory(dir=os.environ.get("TV_TEST_TMP"))
        folder = self.work.name
        self.env = {"TV_SOFTTOKEN_DIR": os.path.join(folder, "tokens"),
                    "XDG_CONFIG_HOME": os.path.join(folder, "config"),
                    "XDG_STATE_HOME": os.path.join(folder, "state"),
                    "XDG_RUNTIME_DIR": folder}
        self.hosts = []

    def tearDown(self):
        try:
            for host in self.hosts:
                status, log = host.finish()
                self.assertEqual(status, 0, log)
        finally:
            if getattr(self, "tmpfs", None):
                LIBC.umount2(self.tmpfs.encode(), MNT_DETACH)
            self.work.cleanup()

    def cache_folder(self):
        return os.path.join(self.env["XDG_CONFIG_HOME"], "Morvik Co", "Quorvex")

    def cache_on_small_disk(self):
        """The PIN cache's folder on a tmpfs of its own (root, in a mount namespace of this
        process's own), which cache_disk_full fills."""
        if os.geteuid() != 0:
            self.skipTest("a tmpfs needs root")
        folder = self.cache_folder()
        os.makedirs(folder, mode=0o700)
        if LIBC.unshare(CLONE_NEWNS) != 0 or \
                LIBC.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0 or \
                LIBC.mount(b"tmpfs", folder.encode(), b"tmpfs", 0, b"size=64k,mode=0700") != 0:
            self.skipTest("no tmpfs: " + os.strerror(ctypes.get_errno()))
        self.tmpfs = folder

    def cache_disk_full(self, full):
        """Fills the cache's tmpfs to the last byte, or empties it again."""
        filler = os.path.join(self.tmpfs, "filler")
        if not full:
            os.remove(filler)
            return
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            while True:
                os.write(fd, b"\0" * 512)
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
        finally:
            os.close(fd)

    def cache_read_only(self, read_only):
        """A read-only view over the cache's tmpfs (files open for writing stay so), or the
        writable tmpfs again."""
        folder = self.tmpfs.encode()
        if not read_only:
            if LIBC.umount2(folder, MNT_DETACH) != 0:
                raise OSError(ctypes.get_errno(), "umount")
        elif LIBC.mount(folder, folder, None, MS_BIND, None) != 0 or \
                LIBC.mount(None, folder, None, MS_REMOUNT | MS_BIND | MS_RDONLY, None) != 0:
            raise OSError(ctypes.get_errno(), "read-only bind")

    def outside_change(self, slot, old, new):
        """The user PIN changed by another program, as the plug-ins never see it."""
        module = os.path.join(os.path.dirname(HOST), "libtvpkcs11onyx.so")
        subprocess.run(["pkcs11-tool", "--module", module, "--slot", str(slot), "--login",
                        "--pin", old, "--change-pin", "--new-pin", new], check=True,
                       env=dict(os.environ, **self.env), stdout=subprocess.DEVNULL)

    def util(self, *args):
        return subprocess.run([TOKEN_UTIL] + [str(arg) for arg in args], check=True,
                              env=dict(os.environ, **self.env), stdout=subprocess.PIPE,
                              text=True).stdout

    def make_token(self, slot, pin, cert=None):
        """A token with a GOST key "01" (and its certificate when named); its serial number."""
        made = self.util("create", "--slot", slot, "--label", "T%d" % slot, "--so-pin",
                         "87654321", "--pin", pin)
        key = ["gen-gost", "--slot", slot, "--pin", pin, "--type", "2012-256", "--id", "01",
               "--label", "sign"]
        self.util(*key + (["--cert", "User %d" % slot, "--cert-out", cert] if cert else []))
        return made.split("serial ")[1].strip()

    def tries_left(self, serial):
        """The user PIN tries the token has left, from its own record."""
        tokens = self.env["TV_SOFTTOKEN_DIR"]
        for folder in [os.path.join(tokens, "shelf", serial)] + [
                os.path.join(tokens, "slot-%d" % slot) for slot in range(16)]:
            try:
                with open(os.path.join(folder, "token.json")) as record:
                    state = json.load(record)
            except FileNotFoundError:
                continue
            if state["serial"] == serial:
                return state["userPin"]["left"]
        raise AssertionError("no token " + serial)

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


def certificate_handle(pem_file):
    """The plug-in's handle of a certificate: SHA-1 of its DER as ":"-joined hex."""
    with open(pem_file) as pem:
        body = "".join(line for line in pem.read().splitlines() if "-----" not in line)
    digest = hashlib.sha1(base64.b64decode(body)).hexdigest()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


@unittest.skipIf(TOKEN_UTIL is None, "no softtoken-util given")
class PinCacheAcrossHosts(PagesOverOneTokenFolder):
    """Two and three pages over one token and one user's PIN cache."""

    PIN = "12345678"

    def setUp(self):
        super().setUp()
        self.serial = self.make_token(0, self.PIN)

    def kept_by(self, host):
        """The host of a page that logged in and listed again: it keeps the PIN, logged out."""
        self.ask(host, "enumerateDevices")
        self.assertEqual(self.ask(host, "login", 0, self.PIN), ("resolved", None))
        self.ask(host, "enumerateDevices")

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

    def test_a_pin_kept_before_a_change_is_not_tried_once_the_cache_is_deleted(self):
        """The cache's folder, and with it the stamp of another page's change, is deleted: the
        PIN a page kept from before is not tried."""
        keeper, changer = self.page(), self.page()
        self.kept_by(keeper)
        self.ask(changer, "enumerateDevices")
        self.assertEqual(self.ask(changer, "changePin", 0, self.PIN, "24681357", {}),
                         ("resolved", None))
        shutil.rmtree(self.cache_folder())
        self.assertEqual(self.ask(keeper, "enumerateKeys", 0, ""), ("rejected", "8"))
        self.assertEqual(self.tries_left(self.serial), 10)

    def test_a_host_whose_cache_cannot_be_opened_changes_no_pin(self):
        """A host that cannot open the user's cache (its browser started with an unusable
        XDG_CONFIG_HOME) could leave no stamp for the PIN another page keeps."""
        keeper = self.page()
        self.kept_by(keeper)
        other = created(PLUGIN2, dict(self.env, XDG_CONFIG_HOME="/dev/null"))
        other.calls = 0
        self.hosts.append(other)
        self.ask(other, "enumerateDevices")
        self.assertEqual(self.ask(other, "changePin", 0, self.PIN, "24681357", {}),
                         ("rejected", "90"))
        self.assertEqual(self.ask(other, "unblockUserPin", 0, "87654321"), ("rejected", "90"))
        self.assertEqual(self.ask(keeper, "enumerateKeys", 0, ""), ("resolved", ["01"]))
        self.assertEqual(self.tries_left(self.serial), 10)


@unittest.skipIf(TOKEN_UTIL is None or MISBEHAVING is None,
                 "no softtoken-util or misbehaving module given")
class LoginStateSharedByPrograms(PagesOverOneTokenFolder):
    """A module whose login state every program shares answers a login "already logged in"
    while another program is logged in (the misbehaving module's "shared-login")."""

    PIN = "12345678"

    def test_a_pin_the_token_did_not_check_is_never_saved(self):
        """The page's login goes on, but its PIN, never checked, is not saved for the next host
        to try."""
        made = self.util("create", "--slot", 0, "--label", "T0", "--so-pin", "87654321", "--pin",
                         self.PIN)
        serial = made.split("serial ")[1].strip()
        page = created(PLUGIN2, dict(self.env, TVPLUGIN_PKCS11_MODULE=MISBEHAVING,
                                     TV_MISBEHAVE="shared-login:" + self.PIN))
        page.calls = 0
        self.hosts.append(page)
        self.assertEqual(self.ask(page, "enumerateDevices"), ("resolved", [0]))
        self.assertEqual(self.ask(page, "login", 0, "87878787"), ("resolved", None))
        self.assertEqual(self.ask(page, "savePin", 0), ("rejected", "93"))
        self.assertEqual(self.ask(page, "getDeviceInfo", 0, 2), ("resolved", False))
        self.assertEqual(self.tries_left(serial), 10)


@unittest.skipIf(TOKEN_UTIL is None, "no softtoken-util given")
class LoginStateAcrossHosts(PagesOverOneTokenFolder):
    """A page's login comes only from a PIN the token accepted, for the token it was given to,
    and the PIN cache never holds, nor any page tries, a PIN the token no longer takes: tokens X
    in slot 0 and Y in slot 5, pages in hosts of their own (docs/pki-core.md has the table)."""

    X_PIN = "12345678"
    Y_PIN = "11223344"

    def setUp(self):
        super().setUp()
        self.cert = {}
        self.serial = {}
        for name, slot, pin in (("X", 0, self.X_PIN), ("Y", 5, self.Y_PIN)):
            self.cert[name] = os.path.join(self.work.name, name + ".pem")
            self.serial[name] = self.make_token(slot, pin, self.cert[name])

    def sign(self, host, token, slot=0):
        """A page's signature with the token's key: "signed", or the rejection's code."""
        status, value = self.ask(host, "sign", slot, certificate_handle(self.cert[token]),
                                 "text", 0, {})
        return "signed" if status == "resolved" else value

    def signed_in_order(self, *pages):
        return [self.sign(page, "X") for page in pages]

    def test_a_page_that_never_gave_the_pin_gets_no_login_of_its_own(self):
        a, b = self.page(), self.page()
        self.ask(a, "enumerateDevices")
        self.assertEqual(self.ask(a, "login", 0, self.X_PIN)[0], "resolved")
        self.assertEqual(self.ask(a, "savePin", 0)[0], "resolved")
        self.ask(b, "enumerateDevices")
        self.assertEqual(self.sign(b, "X"), "signed")  # through the cache, which is its purpose
        # B's failed change logs its host's session out; its wrong PIN is the token's to judge.
        self.assertEqual(self.ask(b, "changePin", 0, "00000000", "11111111", {}),
                         ("rejected", "17"))
        self.assertEqual(self.ask(b, "login", 0, "99999999"), ("rejected", "17"))
        self.assertEqual(self.tries_left(self.serial["X"]), 8)
        self.assertEqual(self.ask(a, "removePin", 0), ("resolved", True))
        self.assertEqual(self.sign(b, "X"), "19")
        self.assertEqual(self.ask(b, "savePin", 0), ("rejected", "19"))
        # Nothing came back into the cache for a new page.
        c = self.page()
        self.ask(c, "enumerateDevices")
        self.assertEqual(self.signed_in_order(a, b, c), ["19", "19", "19"])

    def test_a_token_pulled_and_put_back_gives_no_page_a_login_it_did_not_give(self):
        a, b = self.page(), self.page()
        self.ask(a, "enumerateDevices")
        self.ask(a, "login", 0, self.X_PIN)
        self.ask(a, "savePin", 0)
        self.ask(b, "enumerateDevices")
        self.util("remove", "--slot", 0)
        # B's session went with the token, and with it the login through the cache.
        self.assertEqual(self.ask(b, "getDeviceInfo", 0, 1), ("resolved", False))
        self.util("insert", "--slot", 0, "--serial", self.serial["X"])
        # B's wrong PIN gives it no login of its own, though the cache still holds the PIN.
        self.assertEqual(self.ask(b, "login", 0, "99999999")[0], "rejected")
        self.assertEqual(self.ask(b, "getDeviceInfo", 0, 2), ("resolved", True))
        self.assertEqual(self.sign(b, "X"), "19")
        self.assertEqual(self.ask(a, "removePin", 0), ("resolved", True))
        self.assertEqual(self.ask(b, "getDeviceInfo", 0, 2), ("resolved", False))
        for page in (a, b):
            self.assertEqual(self.ask(page, "enumerateDevices"), ("resolved", [0, 5]))
        self.assertEqual(self.signed_in_order(a, b), ["19", "19"])
        self.assertEqual(self.tries_left(self.serial["X"]), 10)

    def test_a_pin_change_in_any_page_leaves_no_stale_pin_to_try(self):
        a, c, d = self.page(), self.page(), self.page()
        new_pin = "24681357"
        self.ask(c, "enumerateDevices")  # before the PIN is saved
        self.ask(a, "enumerateDevices")
        self.ask(a, "login", 0, self.X_PIN)
        self.ask(a, "savePin", 0)
        self.assertEqual(self.ask(c, "changePin", 0, self.X_PIN, new_pin, {})[0], "resolved")
        # The cache follows the change: D logs in with the new PIN and spends nothing.
        self.ask(d, "enumerateDevices")
        self.assertEqual(self.tries_left(self.serial["X"]), 10)
        self.assertEqual(self.sign(d, "X"), "signed")
        # A's PIN is the old one: saving it costs A one try and stores nothing, and A's login
        # ends with it.
        self.assertEqual(self.ask(a, "savePin", 0), ("rejected", "17"))
        self.assertEqual(self.tries_left(self.serial["X"]), 9)
        self.assertEqual(self.ask(a, "savePin", 0), ("rejected", "19"))
        self.assertEqual(self.sign(a, "X"), "19")
        # While the token counts that refusal no listing tries the cache's PIN, until the right
        # PIN is given.
        self.ask(d, "enumerateDevices")
        self.assertEqual(self.sign(d, "X"), "19")
        self.assertEqual(self.ask(a, "login", 0, new_pin), ("resolved", None))
        for _ in range(3):
            self.ask(d, "enumerateDevices")
            self.assertEqual(self.sign(d, "X"), "signed")
        self.assertEqual(self.tries_left(self.serial["X"]), 10)

    def test_a_login_ends_when_the_slot_holds_another_token(self):
        a, b = self.page(), self.page()
        self.ask(b, "enumerateDevices")
        self.ask(b, "login", 0, self.X_PIN)
        self.assertEqual(self.sign(b, "X"), "signed")
        self.ask(a, "enumerateDevices")
        self.ask(a, "login", 5, self.Y_PIN)
        self.ask(a, "savePin", 5)
        self.util("remove", "--slot", 0)
        self.util("remove", "--slot", 5)
        self.util("insert", "--slot", 0, "--serial", self.serial["Y"])
        # A's login through the cache went with Y, whose slot is empty now.
        self.assertEqual(self.sign(a, "Y", 5), "3")
        self.assertEqual(self.ask(a, "login", 5, self.Y_PIN), ("rejected", "3"))
        for page in (a, b):
            self.assertEqual(self.ask(page, "enumerateDevices"), ("resolved", [0]))
        self.assertEqual(self.sign(b, "Y"), "signed")  # through the cache
        self.assertEqual(self.ask(a, "removePin", 0), ("resolved", True))
        # B logged in to X, never to Y.
        self.assertEqual(self.sign(b, "Y"), "19")
        self.assertEqual(self.ask(b, "enumerateKeys", 0, ""), ("rejected", "19"))

    def test_answers_about_a_slot_are_about_the_token_in_it_now(self):
        """A page that did not list since another token went into the slot gets no answer about
        the token that left and acts on neither: it is told 24, as its lost session does, or
        answered as a page that listed is."""
        q, p = self.page(), self.page()
        self.ask(q, "enumerateDevices")
        for slot, pin in ((0, self.X_PIN), (5, self.Y_PIN)):
            self.ask(q, "login", slot, pin)
            self.assertEqual(self.ask(q, "savePin", slot), ("resolved", None))
        self.util("remove", "--slot", 5)
        self.assertEqual(self.ask(p, "enumerateDevices"), ("resolved", [0]))
        handle = certificate_handle(self.cert["X"])
        certificates = [("enumerateCertificates", 0, 1), ("getCertificate", 0, handle),
                        ("getCertificateInfo", 0, handle, 0)]
        for call in certificates:  # the token library keeps what these read
            self.assertEqual(self.ask(p, *call)[0], "resolved")
        self.util("remove", "--slot", 0)
        self.util("insert", "--slot", 0, "--serial", self.serial["Y"])
        fresh = self.page()
        self.assertEqual(self.ask(fresh, "enumerateDevices"), ("resolved", [0]))
        calls = [("getDeviceInfo", 0, kind) for kind in range(17) if kind != 1] + [
            ("getDeviceLabel", 0), ("getDeviceModel", 0), ("getDeviceType", 0),
            ("enumerateBinaryFiles", 0)] + certificates
        for call in calls:
            with self.subTest(call):
                answer = self.ask(p, *call)
                self.assertIn(answer, [("rejected", "24"), self.ask(fresh, *call)])
        # Its login went with the token that left; no PIN reaches the one in the slot.
        self.assertEqual(self.ask(p, "getDeviceInfo", 0, 1), ("resolved", False))
        self.assertEqual(self.ask(p, "enumerateKeys", 0, ""), ("rejected", "24"))
        self.assertEqual(self.sign(p, "Y"), "24")
        for pin in (self.Y_PIN, self.X_PIN):
            self.assertEqual(self.ask(p, "login", 0, pin), ("rejected", "24"))
        # Neither the token that left nor the one in the slot is formatted or loses its PIN.
        self.assertEqual(self.ask(p, "formatToken", 0, {"adminPin": "87654321"}),
                         ("rejected", "24"))
        self.assertEqual(self.ask(p, "removePin", 0), ("rejected", "24"))
        self.assertEqual(self.tries_left(self.serial["Y"]), 10)
        self.util("insert", "--slot", 5, "--serial", self.serial["X"])
        later = self.page()
        self.assertEqual(self.ask(later, "enumerateDevices"), ("resolved", [0, 5]))
        self.assertEqual([self.sign(later, "Y", 0), self.sign(later, "X", 5)],
                         ["signed", "signed"])
        # Listed again, the page removes the PIN of the token it now knows in the slot.
        self.assertEqual(self.ask(p, "enumerateDevices"), ("resolved", [0, 5]))
        self.assertEqual(self.ask(p, "getDeviceInfo", 0, 5),
                         ("resolved", "%010d" % int(self.serial["Y"], 16)))
        self.assertEqual(self.ask(p, "removePin", 0), ("resolved", True))
        last = self.page()
        self.ask(last, "enumerateDevices")
        self.assertEqual([self.sign(last, "Y", 0), self.sign(last, "X", 5)], ["19", "signed"])

    def test_is_pin_cached_tells_whether_the_cache_holds_the_tokens_pin(self):
        a, b = self.page(), self.page()
        for page in (a, b):
            self.ask(page, "enumerateDevices")
        cached = lambda: [self.ask(page, "getDeviceInfo", 0, 2)[1] for page in (a, b)]
        self.assertEqual(cached(), [False, False])
        self.ask(a, "login", 0, self.X_PIN)
        self.ask(a, "savePin", 0)
        self.assertEqual(cached(), [True, True])
        self.assertEqual(self.ask(b, "getDeviceInfo", 0, 13)[1]["isPinCached"], True)
        self.assertEqual(self.ask(a, "removePin", 0), ("resolved", True))
        self.assertEqual(cached(), [False, False])

    def test_the_right_pin_logs_in_at_once_after_another_page_changed_it(self):
        a, b = self.page(), self.page()
        new_pin = "24681357"
        self.ask(a, "enumerateDevices")
        self.ask(a, "login", 0, self.X_PIN)
        self.ask(a, "enumerateDevices")  # a's host keeps the PIN, logged out
        self.ask(b, "enumerateDevices")
        self.assertEqual(self.ask(b, "changePin", 0, self.X_PIN, new_pin, {})[0], "resolved")
        self.assertEqual(self.ask(a, "login", 0, new_pin), ("resolved", None))
        self.assertEqual(self.sign(a, "X"), "signed")
        self.assertEqual(self.tries_left(self.serial["X"]), 10)

    def saved_pin_goes_stale_on_a_full_disk(self, page, new_pin):
        """`page` logs in to X and saves its PIN; then the cache's disk fills and the PIN is
        changed outside the plug-ins."""
        self.ask(page, "enumerateDevices")
        self.ask(page, "login", 0, self.X_PIN)
        self.assertEqual(self.ask(page, "savePin", 0), ("resolved", None))
        self.cache_disk_full(True)
        self.outside_change(0, self.X_PIN, new_pin)

    def test_a_pin_changed_outside_costs_one_try_while_the_cache_cannot_forget_it(self):
        """The saved PIN goes stale behind the plug-ins' back while the cache's disk is full:
        every listing of every page would try it."""
        self.cache_on_small_disk()
        pages = [self.page() for _ in range(3)]
        a, b, c = pages
        new_pin = "24681357"
        self.saved_pin_goes_stale_on_a_full_disk(a, new_pin)
        for _ in range(4):
            for page in pages:
                self.assertEqual(self.ask(page, "enumerateDevices"), ("resolved", [0, 5]))
        self.assertEqual(self.tries_left(self.serial["X"]), 9)
        # A page that never saved it changes nothing with the disk full, and costs no try.
        self.assertEqual(self.ask(c, "changePin", 0, new_pin, "13572468", {}),
                         ("rejected", "90"))
        self.assertEqual(self.ask(b, "login", 0, new_pin), ("resolved", None))
        self.assertEqual(self.sign(b, "X"), "signed")
        for page in (a, b):
            self.ask(page, "enumerateDevices")
            self.assertEqual(self.ask(page, "getDeviceInfo", 0, 2), ("resolved", False))
        self.assertEqual(self.tries_left(self.serial["X"]), 10)
        # With room again, the stale entry leaves the file at a host's next look at the cache:
        # no page of any host tries it.
        self.cache_disk_full(False)
        self.ask(a, "enumerateDevices")
        for page in pages + [self.page()]:
            self.assertEqual(self.ask(page, "enumerateDevices"), ("resolved", [0, 5]))
            self.assertEqual(self.ask(page, "getDeviceInfo", 0, 2), ("resolved", False))
        self.assertEqual(self.tries_left(self.serial["X"]), 10)

    def test_a_pin_changed_outside_costs_one_try_for_every_page_that_kept_it(self):
        """Pages that logged in themselves keep the PIN in their hosts after listing again. The
        first to sign after the PIN changed outside the plug-ins spends one try; the others
        none while the token counts it, nor after the right PIN when the cache took the
        refusal (with the cache's disk full, one try before each right PIN)."""
        self.cache_on_small_disk()
        pins = [self.X_PIN, "24681357", "13572468"]
        for full, old, new in ((False, pins[0], pins[1]), (True, pins[1], pins[2])):
            with self.subTest(cache_disk_full=full):
                pages = [self.page() for _ in range(3)]
                for page in pages:
                    self.ask(page, "enumerateDevices")
                    self.assertEqual(self.ask(page, "login", 0, old), ("resolved", None))
                    self.ask(page, "enumerateDevices")  # kept, logged out
                if full:
                    self.cache_disk_full(True)
                self.outside_change(0, old, new)
                self.assertEqual(self.signed_in_order(*pages[:2]), ["8", "8"])
                self.assertEqual(self.tries_left(self.serial["X"]), 9)
                self.assertEqual(self.ask(pages[0], "login", 0, new), ("resolved", None))
                self.assertEqual(self.signed_in_order(*pages), ["signed", "19", "8"])
                self.assertEqual(self.tries_left(self.serial["X"]), 9 if full else 10)
                if full:
                    self.cache_disk_full(False)

    def test_a_stale_saved_pin_costs_one_try_before_a_right_pin_whoever_holds_it(self):
        """The saved PIN goes stale behind the plug-ins' back while the cache's disk is full:
        after the one try, neither the page that saved it nor a host that finds the disk with
        room again tries it."""
        self.cache_on_small_disk()
        a = self.page()
        new_pin = "24681357"
        self.saved_pin_goes_stale_on_a_full_disk(a, new_pin)
        self.ask(self.page(), "enumerateDevices")
        self.assertEqual(self.tries_left(self.serial["X"]), 9)
        self.ask(a, "enumerateDevices")
        self.assertEqual(self.sign(a, "X"), "8")
        self.cache_disk_full(False)
        self.ask(self.page(), "enumerateDevices")
        self.assertEqual(self.tries_left(self.serial["X"]), 9)
        self.assertEqual(self.ask(a, "login", 0, new_pin), ("resolved", None))
        self.assertEqual(self.sign(a, "X"), "signed")
        self.assertEqual(self.tries_left(self.serial["X"]), 10)

    def test_a_host_started_while_the_cache_is_read_only_shares_it(self):
        """A host that starts while the cache's folder cannot be written still reads the cache
        and shares the other hosts' lock and refusals."""
        self.cache_on_small_disk()
        a = self.page()
        self.ask(a, "enumerateDevices")
        self.ask(a, "login", 0, self.X_PIN)
        self.assertEqual(self.ask(a, "savePin", 0), ("resolved", None))
        self.cache_read_only(True)
        try:
            late = self.page()
            self.assertEqual(self.ask(late, "enumerateDevices"), ("resolved", [0, 5]))
            self.assertEqual([self.ask(late, "getDeviceInfo", 0, kind) for kind in (1, 2)],
                             [("resolved", True), ("resolved", True)])
            self.assertEqual(self.sign(late, "X"), "signed")
            for page in (a, late):
                self.assertEqual(self.ask(page, "changePin", 0, self.X_PIN, "24681357", {}),
                                 ("rejected", "90"))
        finally:
            self.cache_read_only(False)
        self.assertEqual(self.tries_left(self.serial["X"]), 10)

    def test_saves_changes_removals_wrong_pins_and_swaps_over_three_pages(self):
        """A seeded run of every page action, token swaps that pages see only when they list
        again, and a PIN cache whose disk fills up and empties again. After each step: a page
        signs only with a login of its own for the token in the slot, or while the cache holds
        that token's PIN; a try is spent only by the acting page's own login, changePin or
        savePin; what a page is told about slot 0 is about the token in it."""
        kinds = ["enumerate", "enumerate", "sign", "sign", "list", "login", "wrong", "save",
                 "remove", "change", "wrongchange", "swap", "serial", "cached", "full"]
        try:
            self.cache_on_small_disk()
        except unittest.SkipTest:
            kinds.remove("full")
        pages = [self.page() for _ in range(3)]
        rng = random.Random(6502)
        pin = {"X": self.X_PIN, "Y": self.Y_PIN}
        in_slot = "X"  # slot 0; the other token is on the shelf, slot 5 emptied below
        self.util("remove", "--slot", 5)
        cached = {"X": False, "Y": False}
        gave = [set() for _ in pages]  # the tokens each page gave an accepted PIN to
        seen = [None] * len(pages)  # the token in slot 0 at each page's last enumeration
        swapped = [False] * len(pages)  # a token went out of slot 0 since the page enumerated
        numbers = iter(range(20000000, 30000000, 7919))
        counts = {}
        full = False  # the cache's disk

        def allowed(index):
            token = seen[index]
            return token == in_slot and (token in gave[index] or cached[token])

        def tries():
            return {name: self.tries_left(self.serial[name]) for name in ("X", "Y")}

        def about_the_slot(status, value, right):
            """An answer about slot 0: right for the token in it, or 24 (its session gone) to a
            page that has not enumerated since a token went out, or 8 (its login ended by a PIN
            change elsewhere)."""
            if status == "resolved":
                self.assertEqual(value, right, (step, action))
            elif value != "8":
                self.assertEqual((value, swapped[index]), ("24", True), (step, action))

        for step in range(240):
            index = rng.randrange(len(pages))
            page, token = pages[index], seen[index]
            action = rng.choice(kinds)
            if action in ("wrong", "wrongchange") and min(tries().values()) < 4:
                action = "login"  # the token must not lock
            before = tries()
            outcome = None
            own_pin_step = False
            if action == "enumerate":
                self.assertEqual(self.ask(page, "enumerateDevices"), ("resolved", [0]))
                seen[index] = in_slot
                swapped[index] = False
                # The cache logs in, unless a wrong PIN since the last right one may have been
                # a stale entry that a full disk kept (docs/pki-core.md).
                if cached[in_slot] and (not full or before[in_slot] == 10):
                    self.assertEqual(self.sign(page, in_slot), "signed", step)
            elif action == "sign" and token is not None:
                outcome = self.sign(page, token)
            elif action == "list":
                status, value = self.ask(page, "enumerateKeys", 0, "")
                outcome = "used" if status == "resolved" else value
            elif action in ("login", "wrong") and token is not None:
                own_pin_step = True
                given = pin[token] if action == "login" else "99999999"
                status, value = self.ask(page, "login", 0, given)
                if status == "resolved":
                    self.assertEqual(action, "login", step)
                    gave[index].add(token)
                    self.assertEqual(self.sign(page, token), "signed", step)
                elif action == "login":
                    # Already logged in, or the session gone with a swap: never refused.
                    self.assertIn((value, swapped[index]), (("93", False), ("93", True),
                                                            ("24", True)), step)
            elif action == "save":
                own_pin_step = True
                status, value = self.ask(page, "savePin", 0)
                if status == "resolved":
                    self.assertTrue(allowed(index) and not full, step)
                    cached[token] = True
            elif action == "remove" and token is not None:
                status, value = self.ask(page, "removePin", 0)
                if status == "resolved":
                    about_the_slot(status, value, cached[in_slot])
                    self.assertFalse(full and value, step)  # a full disk keeps the entry
                    cached[in_slot] = False
            elif action in ("change", "wrongchange") and token is not None:
                own_pin_step = True
                new = str(next(numbers))
                old = pin[token] if action == "change" else "99999999"
                status, value = self.ask(page, "changePin", 0, old, new, {})
                if status == "resolved":
                    self.assertEqual((action, full), ("change", False), step)
                    pin[token] = new
                    gave[index].add(token)
                elif full:  # nothing reached the token
                    self.assertIn((value, swapped[index]), (("90", False), ("90", True),
                                                            ("24", True)), step)
            elif action == "swap":
                in_slot = "Y" if in_slot == "X" else "X"
                swapped = [True] * len(pages)
                self.util("remove", "--slot", 0)
                self.util("insert", "--slot", 0, "--serial", self.serial[in_slot])
            elif action == "serial" and token is not None:
                about_the_slot(*self.ask(page, "getDeviceInfo", 0, 5),
                               "%010d" % int(self.serial[in_slot], 16))
            elif action == "cached" and token is not None:
                about_the_slot(*self.ask(page, "getDeviceInfo", 0, 2), cached[in_slot])
            elif action == "full":
                full = not full
                self.cache_disk_full(full)
            counts[action] = counts.get(action, 0) + 1
            if outcome in ("signed", "used"):
                self.assertTrue(allowed(index), (step, action))
            after = tries()
            for name in ("X", "Y"):
                spent = before[name] - after[name]
                own = own_pin_step and name == token
                self.assertLessEqual(spent, 1 if own else 0, (step, action, name, before, after))
        # The run reached every kind of step.
        self.assertEqual(len(counts), len(set(kinds)), counts)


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
            if MISBEHAVING:
                # Lists the plug-ins' token library refuses: in its words, and nothing is called
                # through them (no list crashed the host when the page made its object).
                faulty = lambda fault: {"TV_SOFTTOKEN_DIR": folder, "TV_MISBEHAVE": fault}  # noqa
                named = "PKCS#11 module %s: " % MISBEHAVING
                cases += [
                    (MISBEHAVING, faulty("no-list"),
                     named + "C_GetFunctionList answered CKR_OK with no function list"),
                    (MISBEHAVING, faulty("no-vendor-list"),
                     named + "C_EX_GetFunctionListExtended answered CKR_OK with no function list"),
                    (MISBEHAVING, faulty("no-entry:C_Sign"),
                     named + "its function list has no C_Sign"),
                    (MISBEHAVING, faulty("no-entry:C_EX_GetJournal"),
                     named + "its function list has no C_EX_GetJournal"),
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

    @unittest.skipIf(MISBEHAVING is None, "no misbehaving module given")
    def test_a_module_without_end_or_past_its_bounds_fails_the_call_not_the_host(self):
        with tempfile.TemporaryDirectory(dir=os.environ.get("TV_TEST_TMP")) as folder:
            env = {"TV_SOFTTOKEN_DIR": os.path.join(folder, "tokens"),
                   "XDG_CONFIG_HOME": os.path.join(folder, "config"),
                   "XDG_STATE_HOME": os.path.join(folder, "state"), "XDG_RUNTIME_DIR": folder,
                   "TVPLUGIN_PKCS11_MODULE": MISBEHAVING}
            util = lambda *args: subprocess.run([TOKEN_UTIL] + list(args), check=True,  # noqa
                                                env=dict(os.environ, **env),
                                                stdout=subprocess.DEVNULL)
            util("create", "--slot", "0", "--label", "T", "--so-pin", "87654321", "--pin",
                 "12345678")
            util("gen-gost", "--slot", "0", "--pin", "12345678", "--id", "01", "--label", "k")
            # A key search without end, a key id of 1 GiB: each page call fails, answered by
            # id, and the host goes on (no wait for an end that never comes, no 1 GiB read).
            for fault, answer in [("", "resolved"), ("endless:C_FindObjects", "rejected"),
                                  ("huge:C_GetAttributeValue", "rejected")]:
                with self.subTest(fault):
                    host = created(PLUGIN2, dict(env, TV_MISBEHAVE=fault))
                    calls = [("enumerateDevices", [], "resolved"),
                             ("login", [0, "12345678"], "resolved"),
                             ("enumerateKeys", [0, ""], answer)]
                    for number, (method, args, status) in enumerate(calls, 1):
                        host.send({"type": "call", "id": number, "method": method,
                                   "args": args})
                        self.assertEqual(host.recv()["status"], status, method)
                    status, log = host.finish()
                    self.assertEqual(status, 0, log)

    @unittest.skipIf(MISBEHAVING is None, "no misbehaving module given")
    def test_the_host_ends_with_its_input_while_a_call_never_returns(self):
        # The module's slot wait never returns: an events-mode enumerateDevices holds the page's
        # calls for good (they are answered one at a time). When the page goes, the host ends
        # all the same, without the instance it cannot release while the call runs.
        with tempfile.TemporaryDirectory(dir=os.environ.get("TV_TEST_TMP")) as folder:
            env = {"TV_SOFTTOKEN_DIR": folder, "XDG_CONFIG_HOME": os.path.join(folder, "config"),
                   "XDG_STATE_HOME": os.path.join(folder, "state"), "XDG_RUNTIME_DIR": folder,
                   "TVPLUGIN_PKCS11_MODULE": MISBEHAVING,
                   "TV_MISBEHAVE": "blocks:C_WaitForSlotEvent"}
            host = created(PLUGIN2, env)
            events = {"type": "call", "method": "enumerateDevices", "args": [{"mode": 2}]}
            host.send(dict(events, id=1))  # the first lists the devices: no wait
            self.assertEqual(host.recv()["status"], "resolved")
            host.send(dict(events, id=2))
            host.send({"type": "get", "id": 3, "name": "version"})
            status, log = host.finish()
            self.assertEqual(status, 1, log)
            self.assertIn("][error]: The page connection ended while a plug-in call was still "
                          "running: ended without waiting for it", log)
            self.assertNotIn("Released the plug-in instance", log)

    @unittest.skipIf(MISBEHAVING is None, "no misbehaving module given")
    def test_the_module_check_neither_starts_nor_finalises_a_module_the_plugin_started(self):
        # The module's C_Finalize never returns: the host's check of the module, made after the
        # plug-in started the module, does not call it, so the page gets its object and its
        # calls; only the plug-in's own finalising, when the page goes, meets it.
        with tempfile.TemporaryDirectory(dir=os.environ.get("TV_TEST_TMP")) as folder:
            env = {"TV_SOFTTOKEN_DIR": folder, "XDG_CONFIG_HOME": os.path.join(folder, "config"),
                   "XDG_STATE_HOME": os.path.join(folder, "state"), "XDG_RUNTIME_DIR": folder,
                   "TVPLUGIN_PKCS11_MODULE": MISBEHAVING, "TV_MISBEHAVE": "blocks:C_Finalize"}
            host = created(PLUGIN2, env)
            host.send({"type": "call", "id": 1, "method": "enumerateDevices", "args": []})
            self.assertEqual(host.recv()["status"], "resolved")
            status, log = host.finish()
            self.assertEqual(status, 1, log)
            self.assertNotIn("PKCS#11 module", log)


if __name__ == "__main__":
    sys.exit(unittest_main.run(verbosity=2))
