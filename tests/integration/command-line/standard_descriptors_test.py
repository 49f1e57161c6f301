"""Every program started with its standard input, output or error closed, one at a time, as a
browser or a shell may start it: the tools run as with that descriptor on /dev/null, and nothing
meant for a standard stream lands in a file they write (the token module's warning of a damaged
object file in a signature or a certificate); the hosts serve the browser without standard error
and end as the browser's streams being unavailable calls for without its input or output. The
token module and tvengine in programs not ours (pkcs11-tool, openssl) keep their warnings out of
the token's own files when standard error is closed, and the module's warnings show the names of
the token's files with their control characters escaped.

usage: standard_descriptors_test.py TVCRYPT SOFTTOKEN_UTIL TVGOST_TOKEN SOFTTOKEN_MODULE TVLINK
                                    TVPLUGIN_HOST TVENGINE
"""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
import unittest_main  # noqa: E402

TVCRYPT, UTIL, TVGOST_TOKEN, MODULE, TVLINK, PLUGIN_HOST, TVENGINE = sys.argv[1:8]
del sys.argv[1:]

PIN = "12345678"
NAMES = {0: "input", 1: "output", 2: "error"}
# What the files hold, whole.
CERTIFICATE = re.compile(rb"\A-----BEGIN CERTIFICATE-----\n[A-Za-z0-9+/=\n]+"
                         rb"-----END CERTIFICATE-----\n\Z")
KEY_FILE = re.compile(rb"\Aparamset \d+\n(private|public) [0-9a-f]+\n\Z")


def frame(message):
    body = json.dumps(message, separators=(",", ":"), sort_keys=True).encode()
    return struct.pack("<I", len(body)) + body


HANDSHAKE = {"type": 0, "transportVersion": {"major": 2, "minor": 0, "patch": 0},
             "apiVersion": {"major": 2, "minor": 0, "patch": 0},
             "paths": {"loginPage": "chrome-extension://test/login.html",
                       "errorPage": "chrome-extension://test/error.html"}}
TVLINK_HANDSHAKE = {"type": 0, "transportVersion": {"major": 2, "minor": 0, "patch": 0},
                    "apiVersion": {"major": 2, "minor": 0, "patch": 0},
                    "paths": {"loginPage": "", "errorPage": ""}}


class StandardDescriptorsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(dir=os.environ.get("TV_TEST_TMP"), prefix="std-fds.")
        tokens = os.path.join(cls.work, "tokens")
        stores = os.path.join(cls.work, "stores")
        os.mkdir(stores)
        cls.env = dict(os.environ, TV_SOFTTOKEN_DIR=tokens, TVGOST_PIN=PIN,
                       TV_CERT_STORE_DIR=stores, TV_SYSTEM_CA_DIR="")
        cls.env.pop("TVLINK_PKCS11_MODULE", None)
        for args in ([UTIL, "create", "--slot", "0", "--so-pin", "87654321", "--pin", PIN],
                     [TVGOST_TOKEN, "keygen", "--module", MODULE, "--id", "a1", "--type",
                      "gost2012_256", "--pubout", os.path.join(cls.work, "a1.pub")]):
            subprocess.run(args, check=True, capture_output=True, env=cls.env, timeout=60)
        # Every program that opens the token now warns of this file on standard error.
        with open(os.path.join(tokens, "slot-0", "objects", "a" * 28 + ".obj"), "w") as damaged:
            damaged.write("not an object\n")
        cls.doc = os.path.join(cls.work, "doc")
        with open(cls.doc, "w") as doc:
            doc.write("a document\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def run_closed(self, fd, args, stdin=b""):
        """(exit code, standard output, standard error) of a program started with descriptor fd
        closed (its stream then reads as empty)."""
        done = subprocess.run(args, input=None if fd == 0 else stdin, capture_output=True,
                              stdin=subprocess.DEVNULL if fd == 0 else None, env=self.env,
                              timeout=60, preexec_fn=lambda: os.close(fd))
        return done.returncode, done.stdout, done.stderr.decode(errors="replace")

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def check_key_pair(self, folder):
        for name in ("new.priv", "new.pub"):
            self.assertRegex(self.read(os.path.join(folder, name)), KEY_FILE)

    def test_tools_write_only_their_own_content(self):
        # (command, its output file's check); {d} is a fresh folder, {n} a new key id.
        cases = [
            ([TVCRYPT, "genkey", "{d}/new.priv", "{d}/new.pub"], self.check_key_pair),
            ([TVGOST_TOKEN, "sign", "--module", MODULE, "--id", "a1", "--in", self.doc, "--out",
              "{d}/doc.sig"], lambda d: self.assertEqual(len(self.read(d + "/doc.sig")), 64)),
            ([UTIL, "gen-gost", "--slot", "0", "--pin", PIN, "--id", "{n}", "--cert", "CN",
              "--cert-out", "{d}/c.pem"],
             lambda d: self.assertRegex(self.read(d + "/c.pem"), CERTIFICATE)),
        ]
        number = 0
        for args, check in cases:
            for fd in NAMES:
                with self.subTest(command=os.path.basename(args[0]) + " " + args[1],
                                  closed=NAMES[fd]):
                    number += 1
                    folder = tempfile.mkdtemp(dir=self.work)
                    code, _, err = self.run_closed(fd, [
                        a.replace("{d}", folder).replace("{n}", "%02x" % number) for a in args])
                    self.assertEqual(code, 0, err)
                    check(folder)

    def test_modules_in_programs_not_ours_write_nothing_into_the_tokens_files(self):
        # Each run finds a commit marker of no pair, which the module removes and warns of.
        objects = os.path.join(self.env["TV_SOFTTOKEN_DIR"], "slot-0", "objects")
        lock = os.path.join(self.env["TV_SOFTTOKEN_DIR"], "slot-0", ".lock")
        serial = re.search(r"serial ([0-9a-f]+)", subprocess.run(
            [UTIL, "list"], env=self.env, capture_output=True, text=True).stdout).group(1)
        config = os.path.join(self.work, "tvengine.cnf")
        with open(config, "w") as out:
            out.write("openssl_conf = i\n[i]\nengines = e\n[e]\ntvengine = t\n[t]\n"
                      "dynamic_path = %s\npkcs11_path = %s\ninit = 1\n" % (TVENGINE, MODULE))
        with open(os.path.join(self.work, "pin"), "w") as pin:
            pin.write(PIN + "\n")
        with open(os.path.join(self.work, "digest"), "wb") as digest:
            digest.write(bytes(range(32)))
        cases = [
            ["pkcs11-tool", "--module", MODULE, "-L"],
            ["openssl", "pkeyutl", "-engine", "tvengine", "-keyform", "engine", "-inkey",
             "pkcs11:serial=%s;id=%%a1?pin-source=file:%s/pin" % (serial, self.work), "-sign",
             "-in", os.path.join(self.work, "digest"), "-out", os.path.join(self.work, "doc.p11sig")],
        ]
        for args in cases:
            if shutil.which(args[0]) is None:
                continue
            with self.subTest(program=args[0]):
                with open(os.path.join(objects, "%s.commit" % args[0]), "w"):
                    pass
                env = dict(self.env, OPENSSL_CONF=config)
                done = subprocess.run(args, env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, timeout=60,
                                      preexec_fn=lambda: os.close(2))
                self.assertEqual(done.returncode, 0)
                self.assertFalse(os.path.exists(os.path.join(objects, "%s.commit" % args[0])))
                self.assertEqual(self.read(lock), b"")

    def test_the_modules_warnings_escape_names(self):
        objects = os.fsencode(os.path.join(self.env["TV_SOFTTOKEN_DIR"], "slot-0", "objects"))
        forged = b"[2026-01-01 00:00:00.000000][error]: forged"
        with open(os.path.join(objects, b"x\n" + forged + b"\x9b[31m\xe2\x80\xa8.commit"), "w"):
            pass
        done = subprocess.run([UTIL, "gen-gost", "--slot", "0", "--pin", PIN], env=self.env,
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        warned = [line for line in done.stderr.splitlines() if b"commit marker" in line]
        self.assertEqual(warned, [b"softtoken: removed unknown commit marker " + objects +
                                  b"/x\\x0a" + forged + b"\\x9b[31m\\xe2\\x80\\xa8.commit"])

    def test_hosts_serve_without_standard_error_and_need_input_and_output(self):
        cases = [
            (TVLINK, frame(HANDSHAKE) + frame({"type": 1}),
             frame(TVLINK_HANDSHAKE) + frame({"type": 1})),
            (PLUGIN_HOST, b"", b""),
        ]
        for program, stdin, answer in cases:
            for fd in NAMES:
                with self.subTest(program=os.path.basename(program), closed=NAMES[fd]):
                    code, out, err = self.run_closed(fd, [program, "chrome-extension://test/"],
                                                     stdin)
                    if fd == 2:
                        self.assertEqual((code, out), (0, answer))
                    else:
                        self.assertEqual((code, out), (1, b""), err)
                        self.assertIn("_fileno failure", err)


if __name__ == "__main__":
    sys.exit(unittest_main.run())
