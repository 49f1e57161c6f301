"""The files a user names to the tools: a command that fails leaves every file the user had as it
was (an output that existed keeps its content, nothing half-written stays beside it); an output
is never written through a link nor into a FIFO, device or folder; an input that is a FIFO or a
folder is refused at once, named, and waits for nothing; standard output that cannot be written
fails the command; and tvcrypt's wrong command lines exit 2. Every command runs under a timeout:
one that waited on a FIFO fails here instead of hanging.

usage: user_files_test.py TVCRYPT SOFTTOKEN_UTIL TVGOST_TOKEN SOFTTOKEN_MODULE
"""
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

TVCRYPT, UTIL, TVGOST_TOKEN, MODULE = sys.argv[1:5]
del sys.argv[1:]

PIN = "12345678"
KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
IV = "0011223344556677"
PRECIOUS = b"the user's own file\n"


def limit_file_size(size):
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return apply


class UserFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(dir=os.environ.get("TV_TEST_TMP"), prefix="user-files.")
        cls.env = dict(os.environ, TV_SOFTTOKEN_DIR=os.path.join(cls.work, "tokens"),
                       TVGOST_PIN=PIN)
        cls.base = os.path.join(cls.work, "base")
        os.mkdir(cls.base)
        # What the commands below find: a token with a GOST key (id 01) and one made by
        # tvgost-token (id k1), a key pair of tvcrypt, a document and a key file.
        cls.must([UTIL, "create", "--slot", "0", "--so-pin", "87654321", "--pin", PIN])
        cls.must([UTIL, "gen-gost", "--slot", "0", "--pin", PIN, "--id", "01"])
        cls.must([TVGOST_TOKEN, "keygen", "--module", MODULE, "--id", "k1", "--type",
                  "gost2012_256", "--pubout", os.path.join(cls.base, "k1.pub")])
        cls.must([TVCRYPT, "genkey", os.path.join(cls.base, "key.priv"),
                  os.path.join(cls.base, "key.pub")])
        with open(os.path.join(cls.base, "doc"), "wb") as out:
            out.write(b"a document\n" * 1000)
        with open(os.path.join(cls.base, "key.hex"), "w") as out:
            out.write(KEY + "\n")
        with open(os.path.join(cls.base, "short.hex"), "w") as out:
            out.write(KEY[2:] + "\n")
        cls.must([TVCRYPT, "sign", os.path.join(cls.base, "key.priv"),
                  os.path.join(cls.base, "doc"), os.path.join(cls.base, "doc.sig")])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    @classmethod
    def must(cls, args):
        done = subprocess.run(args, capture_output=True, env=cls.env, timeout=120)
        if done.returncode != 0:
            raise RuntimeError("%s: %s" % (args, done.stderr.decode()))

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.work)
        for name in os.listdir(self.base):
            shutil.copy(os.path.join(self.base, name), self.dir)
        with open(self.path("out"), "wb") as out:
            out.write(PRECIOUS)
        os.chmod(self.path("out"), 0o640)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_tool(self, args, stdout=None, preexec=None):
        """(exit code, standard error) of a command with {d} the test's folder."""
        args = [a.replace("{d}", self.dir) for a in args]
        try:
            done = subprocess.run(args, stdin=subprocess.DEVNULL, env=self.env, timeout=60,
                                  stdout=stdout or subprocess.PIPE, stderr=subprocess.PIPE,
                                  preexec_fn=preexec)
        except subprocess.TimeoutExpired:
            self.fail("hangs: %s" % args)
        return done.returncode, done.stderr.decode()

    def snapshot(self):
        """Every name in the test's folder with its type and content (or link target)."""
        found = {}
        for root, folders, files in os.walk(self.dir):
            for name in folders + files:
                full = os.path.join(root, name)
                info = os.lstat(full)
                if stat.S_ISLNK(info.st_mode):
                    found[full] = ("link", os.readlink(full))
                elif stat.S_ISREG(info.st_mode):
                    with open(full, "rb") as f:
                        found[full] = ("file", stat.S_IMODE(info.st_mode), f.read())
                else:
                    found[full] = (stat.S_IFMT(info.st_mode),)
        return found

    def make(self, shape, name):
        if shape == "fifo":
            os.mkfifo(self.path(name))
        elif shape == "folder":
            os.mkdir(self.path(name))
            with open(self.path(name + "/inside"), "w") as f:
                f.write("inside")
        elif shape == "link":
            os.symlink(self.path("doc"), self.path(name))
        elif shape == "device link":
            os.symlink("/dev/null", self.path(name))

    def test_a_failing_command_leaves_every_file_as_it_was(self):
        # (what, shape to make at a name first, command, limit of file sizes)
        cases = [
            ("gen-gost under a taken id", None,
             [UTIL, "gen-gost", "--slot", "0", "--pin", PIN, "--id", "01", "--cert", "x",
              "--cert-out", "{d}/out"], None),
            ("gen-gost with a wrong PIN", None,
             [UTIL, "gen-gost", "--slot", "0", "--pin", "00000000", "--id", "02", "--cert", "x",
              "--cert-out", "{d}/out"], None),
            ("gen-gost with a bad parameter set", None,
             [UTIL, "gen-gost", "--slot", "0", "--pin", PIN, "--id", "03", "--paramset", "1.2.3",
              "--cert", "x", "--cert-out", "{d}/out"], None),
            ("gen-gost to a link", ("link", "lnk"),
             [UTIL, "gen-gost", "--slot", "0", "--pin", PIN, "--id", "04", "--cert", "x",
              "--cert-out", "{d}/lnk"], None),
            ("gen-gost to a FIFO", ("fifo", "fifo"),
             [UTIL, "gen-gost", "--slot", "0", "--pin", PIN, "--id", "05", "--cert", "x",
              "--cert-out", "{d}/fifo"], None),
            ("import-cert from a FIFO", ("fifo", "fifo"),
             [UTIL, "import-cert", "--slot", "0", "--pin", PIN, "--file", "{d}/fifo"], None),
            ("tvgost-token keygen under a taken id", None,
             [TVGOST_TOKEN, "keygen", "--module", MODULE, "--id", "k1", "--type", "gost2012_256",
              "--pubout", "{d}/out"], None),
            ("tvgost-token keygen to a folder", ("folder", "dir"),
             [TVGOST_TOKEN, "keygen", "--module", MODULE, "--id", "k2", "--type", "gost2012_256",
              "--pubout", "{d}/dir"], None),
            ("tvgost-token sign with no such key", None,
             [TVGOST_TOKEN, "sign", "--module", MODULE, "--id", "none", "--in", "{d}/doc",
              "--out", "{d}/out"], None),
            ("tvgost-token sign from a FIFO", ("fifo", "fifo"),
             [TVGOST_TOKEN, "sign", "--module", MODULE, "--id", "k1", "--in", "{d}/fifo",
              "--out", "{d}/out"], None),
            ("tvgost-token sign over its input", None,
             [TVGOST_TOKEN, "sign", "--module", MODULE, "--id", "k1", "--in", "{d}/out",
              "--out", "{d}/out"], None),
            ("encrypt into its own input", None,
             [TVCRYPT, "encrypt", "--cipher", "kuznyechik-ctr", "--key", KEY, "--iv", IV,
              "{d}/out", "{d}/out"], None),
            ("decrypt into its own input", None,
             [TVCRYPT, "decrypt", "--cipher", "kuznyechik-ctr", "--key", KEY, "--iv", IV,
              "{d}/out", "{d}/out"], None),
            ("encrypt into its input through a link", ("link", "lnk"),
             [TVCRYPT, "encrypt", "--cipher", "magma-ctr", "--key", KEY, "--iv", "00112233",
              "{d}/doc", "{d}/lnk"], None),
            ("encrypt from a missing file", None,
             [TVCRYPT, "encrypt", "--cipher", "kuznyechik-ctr", "--key", KEY, "--iv", IV,
              "{d}/missing", "{d}/out"], None),
            ("encrypt from a FIFO", ("fifo", "fifo"),
             [TVCRYPT, "encrypt", "--cipher", "kuznyechik-ctr", "--key", KEY, "--iv", IV,
              "{d}/fifo", "{d}/out"], None),
            ("encrypt with the key in a FIFO", ("fifo", "fifo"),
             [TVCRYPT, "encrypt", "--cipher", "kuznyechik-ctr", "--key-file", "{d}/fifo",
              "--iv", IV, "{d}/doc", "{d}/out"], None),
            ("encrypt to a device", ("device link", "null"),
             [TVCRYPT, "encrypt", "--cipher", "kuznyechik-ctr", "--key", KEY, "--iv", IV,
              "{d}/doc", "{d}/null"], None),
            ("encrypt cut short", None,
             [TVCRYPT, "encrypt", "--cipher", "kuznyechik-ctr", "--key", KEY, "--iv", IV,
              "{d}/doc", "{d}/out"], 1000),
            ("sign cut short", None,
             [TVCRYPT, "sign", "{d}/key.priv", "{d}/doc", "{d}/out"], 10),
            ("sign over the signed file", None,
             [TVCRYPT, "sign", "{d}/key.priv", "{d}/out", "{d}/out"], None),
            ("sign with a FIFO as key", ("fifo", "fifo"),
             [TVCRYPT, "sign", "{d}/fifo", "{d}/doc", "{d}/out"], None),
            ("verify with a FIFO as signature", ("fifo", "fifo"),
             [TVCRYPT, "verify", "{d}/key.pub", "{d}/doc", "{d}/fifo"], None),
            ("digest of a FIFO", ("fifo", "fifo"), [TVCRYPT, "digest", "{d}/fifo"], None),
            ("genkey over a private key", None,
             [TVCRYPT, "genkey", "{d}/key.priv", "{d}/out"], None),
            ("genkey cut short", None, [TVCRYPT, "genkey", "{d}/new.priv", "{d}/out"], 10),
        ]
        for what, shape, args, size in cases:
            with self.subTest(what):
                self.setUp()
                if shape:
                    self.make(*shape)
                before = self.snapshot()
                preexec = limit_file_size(size) if size else None
                code, err = self.run_tool(args, preexec=preexec)
                self.assertNotEqual(code, 0, err)
                after = self.snapshot()
                changed = sorted(os.path.relpath(name, self.dir) for name in set(before) | set(after)
                                 if before.get(name) != after.get(name))
                self.assertEqual(changed, [], err)
                if shape and shape[0] in ("fifo", "folder"):
                    self.assertIn(self.path(shape[1]), err)

    def test_an_input_that_is_no_file_is_named_with_what_it_is(self):
        cases = [
            ("folder", [TVCRYPT, "digest", "{d}/in"], "is a folder"),
            ("fifo", [TVCRYPT, "digest", "{d}/in"], "is a FIFO"),
            ("folder", [TVCRYPT, "encrypt", "--cipher", "magma-ctr", "--key", KEY, "--iv",
                        "00112233", "{d}/in", "{d}/new"], "is a folder"),
            ("fifo", [TVCRYPT, "verify", "{d}/key.pub", "{d}/doc", "{d}/in"], "is a FIFO"),
            (None, [TVCRYPT, "verify", "{d}/key.pub", "{d}/doc", "{d}/in"],
             "No such file or directory"),
            ("folder", [UTIL, "import-key", "--slot", "0", "--pin", PIN, "--file", "{d}/in"],
             "is a folder"),
            ("folder", [TVGOST_TOKEN, "sign", "--module", MODULE, "--id", "k1", "--in", "{d}/in",
                        "--out", "{d}/new"], "is a folder"),
        ]
        for shape, args, told in cases:
            with self.subTest(shape=shape, command=args[1]):
                self.setUp()
                if shape:
                    self.make(shape, "in")
                code, err = self.run_tool(args)
                self.assertEqual(code, 1, err)
                self.assertIn("%s: %s" % (self.path("in"), told), err)
                self.assertFalse(os.path.exists(self.path("new")))

    def test_outputs_replace_a_regular_file_and_keep_its_mode(self):
        cases = [
            [TVCRYPT, "encrypt", "--cipher", "kuznyechik-ctr-acpkm", "--key-file",
             "{d}/key.hex", "--iv", IV, "{d}/doc", "{d}/out"],
            [TVCRYPT, "sign", "{d}/key.priv", "{d}/doc", "{d}/out"],
            [UTIL, "gen-gost", "--slot", "0", "--pin", PIN, "--id", "10", "--cert", "x",
             "--cert-out", "{d}/out"],
            [TVGOST_TOKEN, "sign", "--module", MODULE, "--id", "k1", "--in", "{d}/doc",
             "--out", "{d}/out"],
        ]
        for args in cases:
            with self.subTest(command=args[1]):
                self.setUp()
                code, err = self.run_tool(args)
                self.assertEqual(code, 0, err)
                with open(self.path("out"), "rb") as f:
                    self.assertNotEqual(f.read(), PRECIOUS)
                self.assertEqual(stat.S_IMODE(os.lstat(self.path("out")).st_mode), 0o640)
                self.assertEqual(sorted(os.listdir(self.dir)), sorted(os.listdir(self.base) +
                                                                      ["out"]))
        # The encrypted copy decrypts back into a new file, readable by its owner only.
        code, err = self.run_tool([TVCRYPT, "encrypt", "--cipher", "magma-ctr", "--key", KEY,
                                   "--iv", "00112233", "{d}/doc", "{d}/doc.enc"])
        self.assertEqual(code, 0, err)
        code, err = self.run_tool([TVCRYPT, "decrypt", "--cipher", "magma-ctr", "--key", KEY,
                                   "--iv", "00112233", "{d}/doc.enc", "{d}/doc.dec"])
        self.assertEqual(code, 0, err)
        with open(self.path("doc"), "rb") as a, open(self.path("doc.dec"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(stat.S_IMODE(os.lstat(self.path("doc.dec")).st_mode), 0o600)

    def test_standard_output_that_cannot_be_written_fails_the_command(self):
        cases = [
            [TVCRYPT, "digest", "{d}/doc"],
            [TVCRYPT, "encrypt", "--cipher", "magma-ctr", "--key", KEY, "--iv", "00112233",
             "{d}/doc", "-"],
            [TVCRYPT, "sign", "{d}/key.priv", "{d}/doc", "-"],
            [TVCRYPT, "verify", "{d}/key.pub", "{d}/doc", "{d}/doc.sig"],
        ]
        for args in cases:
            with self.subTest(command=args[1]):
                with open("/dev/full", "wb") as full:
                    code, err = self.run_tool(args, stdout=full)
                self.assertEqual(code, 1, err)
                self.assertIn("standard output", err)

    def test_tvcrypt_usage_errors_exit_2_and_file_contents_1(self):
        cipher = [TVCRYPT, "encrypt", "--cipher"]
        files = ["{d}/doc", "{d}/new"]
        cases = [
            (cipher + ["aes", "--key", KEY, "--iv", IV] + files, 2, "unknown cipher aes"),
            (cipher + ["magma-ctr", "--key", KEY[2:], "--iv", "00112233"] + files, 2,
             "32 bytes"),
            (cipher + ["magma-ctr", "--key", "xy", "--iv", "00112233"] + files, 2, "not hex"),
            (cipher + ["magma-ctr", "--key", KEY, "--iv", IV] + files, 2, "IV"),
            (cipher + ["magma-ctr", "--key", KEY, "--iv", "00112233", "--mode", "x"] + files, 2,
             "unknown option --mode"),
            (cipher + ["magma-ctr", "--key", KEY, "--iv"], 2, "--iv needs a value"),
            (cipher + ["magma-ctr", "--key-file", "{d}/k1.pub", "--iv", "00112233"] + files, 1,
             "does not hold hex digits"),
            (cipher + ["magma-ctr", "--key-file", "{d}/doc", "--iv", "00112233"] + files, 1,
             "larger than"),
            (cipher + ["magma-ctr", "--key-file", "{d}/short.hex", "--iv", "00112233"] + files, 1,
             "32 bytes"),
        ]
        for args, expected, told in cases:
            with self.subTest(args=args[3:7]):
                code, err = self.run_tool(args)
                self.assertEqual(code, expected, err)
                self.assertIn(told, err)
                if expected == 2:
                    self.assertIn("usage: tvcrypt encrypt", err)
                self.assertFalse(os.path.exists(self.path("new")))


if __name__ == "__main__":
    unittest.main()
