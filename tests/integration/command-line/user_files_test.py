"""The files a user names to the tools: a command that fails leaves every file the user had as it
was (an output that existed keeps its content, nothing half-written stays beside it); an output
is never written through a link nor into a FIFO, device, folder or write-protected file, and is
never one of the files the command reads (refused before any of them is read); an interrupted
command leaves nothing behind; an input that is a FIFO or a folder is refused at once, named,
and waits for nothing, one past its reader's bound is refused unread; standard output that
cannot be written fails the command; "--" ends the options; and tvcrypt's wrong command lines
exit 2. Every command runs under a timeout: one that waited on a FIFO fails here instead of
hanging.

usage: user_files_test.py TVCRYPT SOFTTOKEN_UTIL TVGOST_TOKEN SOFTTOKEN_MODULE
"""
import ctypes
import os
import resource
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
from asan_preload import asan_preload  # noqa: E402
import unittest_main  # noqa: E402

TVCRYPT, UTIL, TVGOST_TOKEN, MODULE = sys.argv[1:5]
del sys.argv[1:]

PIN = "12345678"
KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
IV = "0011223344556677"
PRECIOUS = b"the user's own file\n"


class FileEvents:
    """The inotify events of the files in a folder, or of one file."""
    ACCESS = 0x1
    CREATE = 0x100
    libc = ctypes.CDLL(None, use_errno=True)

    def __init__(self, path, mask):
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, path.encode(), mask) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def close(self):
        os.close(self.fd)

    def names(self, wait=0):
        """The names of the files the events since the last call were of; waits up to wait
        seconds for the first."""
        if wait and not select.select([self.fd], [], [], wait)[0]:
            return []
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return []
        names, at = [], 0
        while at < len(data):
            length = int.from_bytes(data[at + 12:at + 16], sys.byteorder)
            names.append(data[at + 16:at + 16 + length].rstrip(b"\0").decode())
            at += 16 + length
        return names


def no_core_files():
    """A command that SIGQUIT ends leaves no core file."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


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
        # tvgost-token (id a1), a key pair of tvcrypt, a document and a key file.
        cls.must([UTIL, "create", "--slot", "0", "--so-pin", "87654321", "--pin", PIN])
        cls.must([UTIL, "gen-gost", "--slot", "0", "--pin", PIN, "--id", "01"])
        cls.must([TVGOST_TOKEN, "keygen", "--module", MODULE, "--id", "a1", "--type",
                  "gost2012_256", "--pubout", os.path.join(cls.base, "k1.pub")])
        cls.must([TVCRYPT, "genkey", os.path.join(cls.base, "key.priv"),
                  os.path.join(cls.base, "key.pub")])
        with open(os.path.join(cls.base, "doc"), "wb") as out:
            out.write(b"a document\n" * 1000)
        with open(os.path.join(cls.base, "key.hex"), "w") as out:
            out.write(KEY + "\n")
        with open(os.path.join(cls.base, "short.hex"), "w") as out:
            out.write(KEY[2:] + "\n")
        with open(os.path.join(cls.base, "key.priv")) as key, \
                open(os.path.join(cls.base, "zero.priv"), "w") as zero:
            zero.write(key.readline() + "private " + "00" * 32 + "\n")
        # Key files of a parameter set tvcrypt does not know, and public keys that are no point.
        with open(os.path.join(cls.base, "key.priv")) as key, \
                open(os.path.join(cls.base, "odd-set.priv"), "w") as odd:
            odd.write("paramset 99\n" + key.read().split("\n", 1)[1])
        with open(os.path.join(cls.base, "key.pub")) as key:
            paramset = key.readline()
        for name, point in (("short.pub", "00" * 32), ("off-curve.pub", "01" * 64)):
            with open(os.path.join(cls.base, name), "w") as out:
                out.write(paramset + "public " + point + "\n")
        cls.must([TVCRYPT, "sign", os.path.join(cls.base, "key.priv"),
                  os.path.join(cls.base, "doc"), os.path.join(cls.base, "doc.sig")])
        # Private keys as openssl writes them: PEM (PKCS#8) and DER (the EC structure).
        cls.must(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                  "ec_paramgen_curve:P-256", "-out", os.path.join(cls.base, "ec.pem")])
        cls.must(["openssl", "ec", "-in", os.path.join(cls.base, "ec.pem"), "-outform", "DER",
                  "-out", os.path.join(cls.base, "ec.der")])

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

    def run_tool(self, args, stdout=None, preexec=None, stdin=subprocess.DEVNULL):
        """(exit code, standard error) of a command with {d} the test's folder, run there."""
        args = [a.replace("{d}", self.dir) for a in args]
        try:
            done = subprocess.run(args, stdin=stdin, env=self.env, timeout=60, cwd=self.dir,
                                  stdout=stdout or subprocess.PIPE, stderr=subprocess.PIPE,
                                  preexec_fn=preexec)
        except subprocess.TimeoutExpired:
            self.fail("hangs: %s" % args)
        return done.returncode, done.stderr.decode()

    def snapshot(self):
        """Every name in the test's folder with its type and content (or link target; a large
        file's size and time)."""
        found = {}
        for root, folders, files in os.walk(self.dir):
            for name in folders + files:
                full = os.path.join(root, name)
                info = os.lstat(full)
                if stat.S_ISLNK(info.st_mode):
                    found[full] = ("link", os.readlink(full))
                elif stat.S_ISREG(info.st_mode) and info.st_size > 1 << 20:
                    found[full] = ("large file", stat.S_IMODE(info.st_mode), info.st_size,
                                   info.st_mtime_ns)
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
        elif shape == "read-only":
            os.chmod(self.path(name), 0o444)
        elif shape == "empty":
            open(self.path(name), "w").close()
        elif shape == "key":
            pass  # one of the key files every test's folder has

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
             [TVGOST_TOKEN, "keygen", "--module", MODULE, "--id", "a1", "--type", "gost2012_256",
              "--pubout", "{d}/out"], None),
            ("tvgost-token keygen to a folder", ("folder", "dir"),
             [TVGOST_TOKEN, "keygen", "--module", MODULE, "--id", "a2", "--type", "gost2012_256",
              "--pubout", "{d}/dir"], None),
            ("tvgost-token sign with no such key", None,
             [TVGOST_TOKEN, "sign", "--module", MODULE, "--id", "ee", "--in", "{d}/doc",
              "--out", "{d}/out"], None),
            ("tvgost-token sign from a FIFO", ("fifo", "fifo"),
             [TVGOST_TOKEN, "sign", "--module", MODULE, "--id", "a1", "--in", "{d}/fifo",
              "--out", "{d}/out"], None),
            ("tvgost-token sign over its input", None,
             [TVGOST_TOKEN, "sign", "--module", MODULE, "--id", "a1", "--in", "{d}/out",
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
            ("genkey with a private key as the public file", None,
             [TVCRYPT, "genkey", "{d}/new.priv", "{d}/key.priv"], None),
            ("encrypt over a write-protected file", ("read-only", "out"),
             [TVCRYPT, "encrypt", "--cipher", "magma-ctr", "--key", KEY, "--iv", "00112233",
              "{d}/doc", "{d}/out"], None),
            ("sign over a write-protected file", ("read-only", "out"),
             [TVCRYPT, "sign", "{d}/key.priv", "{d}/doc", "{d}/out"], None),
            ("gen-gost over a write-protected file", ("read-only", "out"),
             [UTIL, "gen-gost", "--slot", "0", "--pin", PIN, "--id", "06", "--cert", "x",
              "--cert-out", "{d}/out"], None),
            ("tvgost-token sign over a write-protected file", ("read-only", "out"),
             [TVGOST_TOKEN, "sign", "--module", MODULE, "--id", "a1", "--in", "{d}/doc",
              "--out", "{d}/out"], None),
            # No output but a decrypted file takes the place of a file that holds a key.
            ("genkey with a secret key file as the public file", ("key", "key.hex"),
             [TVCRYPT, "genkey", "{d}/new.priv", "{d}/key.hex"], None),
            ("genkey with a PEM private key as the public file", ("key", "ec.pem"),
             [TVCRYPT, "genkey", "{d}/new.priv", "{d}/ec.pem"], None),
            ("sign over a private key file", ("key", "zero.priv"),
             [TVCRYPT, "sign", "{d}/key.priv", "{d}/doc", "{d}/zero.priv"], None),
            ("encrypt over a DER private key", ("key", "ec.der"),
             [TVCRYPT, "encrypt", "--cipher", "magma-ctr", "--key", KEY, "--iv", "00112233",
              "{d}/doc", "{d}/ec.der"], None),
            ("tvgost-token keygen over a private key file", ("key", "key.priv"),
             [TVGOST_TOKEN, "keygen", "--module", MODULE, "--id", "a3", "--type", "gost2012_256",
              "--pubout", "{d}/key.priv"], None),
            ("gen-gost with a PEM private key as --cert-out", ("key", "ec.pem"),
             [UTIL, "gen-gost", "--slot", "0", "--pin", PIN, "--id", "07", "--cert", "x",
              "--cert-out", "{d}/ec.pem"], None),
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
                if shape and shape[0] == "read-only":
                    self.assertIn("%s: is write-protected" % self.path(shape[1]), err)
                if shape and shape[0] == "key":
                    self.assertIn("cannot write %s: holds a" % self.path(shape[1]), err)

    def test_no_output_is_a_file_the_command_reads(self):
        """Every tool with each file it reads named as its output: refused, named, before any
        file of the folder is read."""
        sign = [TVCRYPT, "sign", "{d}/key.priv", "{d}/doc"]
        cipher = ["--cipher", "magma-ctr", "--iv", "00112233"]
        token = ["--module", "{d}/module.so", "--id", "a1"]
        cases = [
            ([TVCRYPT, "encrypt"] + cipher + ["--key-file", "{d}/key.hex", "{d}/doc",
                                              "{d}/key.hex"], None, None),
            ([TVCRYPT, "decrypt"] + cipher + ["--key-file", "{d}/key.hex", "{d}/doc",
                                              "{d}/key.hex"], None, None),
            ([TVCRYPT, "encrypt"] + cipher + ["--key", KEY, "{d}/doc", "{d}/doc"], None, None),
            ([TVCRYPT, "encrypt"] + cipher + ["--key", KEY, "-", "{d}/doc"], "doc", None),
            ([TVCRYPT, "encrypt"] + cipher + ["--key", KEY, "{d}/doc", "-"], None, "doc"),
            (sign + ["{d}/key.priv"], None, None),
            (sign + ["{d}/doc"], None, None),
            (sign + ["{d}/key.link"], None, None),
            (sign + ["-"], None, "key.priv"),
            ([TVCRYPT, "genkey", "{d}/new.priv", "{d}/new.priv"], None, None),
            ([TVCRYPT, "genkey", "{d}/new.priv", "{d}/../%s/new.priv"], None, None),
            ([TVGOST_TOKEN, "keygen"] + token + ["--type", "gost2012_256", "--pubout",
                                                 "{d}/module.so"], None, None),
            ([TVGOST_TOKEN, "sign"] + token + ["--in", "{d}/doc", "--out", "{d}/module.so"],
             None, None),
            ([TVGOST_TOKEN, "sign"] + token + ["--in", "{d}/doc", "--out", "{d}/doc"], None,
             None),
        ]
        for args, stdin, stdout in cases:
            with self.subTest(args=args[1:]):
                self.setUp()
                shutil.copy(MODULE, self.path("module.so"))
                os.link(self.path("key.priv"), self.path("key.link"))
                args = [a.replace("%s", os.path.basename(self.dir)) for a in args]
                before = self.snapshot()
                reads = FileEvents(self.dir, FileEvents.ACCESS)
                stdin = open(self.path(stdin), "rb") if stdin else subprocess.DEVNULL
                stdout = open(self.path(stdout), "ab") if stdout else None
                try:
                    # A command that read its output back would grow it without end.
                    code, err = self.run_tool(args, stdin=stdin, stdout=stdout,
                                              preexec=limit_file_size(1 << 20))
                finally:
                    for stream in (stdin, stdout):
                        if stream not in (None, subprocess.DEVNULL):
                            stream.close()
                read = reads.names()
                reads.close()
                self.assertEqual(code, 1, err)
                self.assertIn("which the command uses; give another output", err)
                self.assertEqual(read, [], err)
                self.assertEqual(self.snapshot(), before, err)

    def test_a_file_past_a_readers_bound_is_refused_unread(self):
        cases = [
            [TVGOST_TOKEN, "sign", "--module", MODULE, "--id", "a1", "--in", "{d}/big", "--out",
             "{d}/new"],
            [TVCRYPT, "encrypt", "--cipher", "magma-ctr", "--key-file", "{d}/big", "--iv",
             "00112233", "{d}/doc", "{d}/new"],
            [TVCRYPT, "sign", "{d}/big", "{d}/doc", "{d}/new"],
            [TVCRYPT, "verify", "{d}/key.pub", "{d}/doc", "{d}/big"],
            [UTIL, "import-cert", "--slot", "0", "--pin", PIN, "--file", "{d}/big"],
        ]
        for args in cases:
            with self.subTest(command=args[:2]):
                self.setUp()
                with open(self.path("big"), "wb") as big:
                    big.truncate((2 << 30) + 1)
                reads = FileEvents(self.path("big"), FileEvents.ACCESS)
                code, err = self.run_tool(args)
                read = reads.names()
                reads.close()
                self.assertEqual(code, 1, err)
                self.assertIn(self.path("big"), err)
                self.assertIn("larger than", err)
                self.assertEqual(read, [], "the file was read")
                self.assertFalse(os.path.exists(self.path("new")))

    def test_an_interrupted_command_leaves_nothing_behind(self):
        """A long encryption ended by each signal once its temporary file is there: it ends of
        the signal, the temporary file gone and the output as it was."""
        with open(self.path("big"), "wb") as big:
            big.truncate(4 << 30)
        before = self.snapshot()
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signum):
                made = FileEvents(self.dir, FileEvents.CREATE)
                command = subprocess.Popen(
                    [TVCRYPT, "encrypt", "--cipher", "magma-ctr", "--key", KEY, "--iv",
                     "00112233", self.path("big"), self.path("out")], env=self.env,
                    stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
                try:
                    names = []
                    while not any(n.startswith("out.tmp-") for n in names):
                        found = made.names(wait=60)
                        self.assertTrue(found, "no temporary file made")
                        names += found
                    command.send_signal(signum)
                    command.wait(timeout=60)
                finally:
                    made.close()
                    if command.poll() is None:
                        command.kill()
                        command.wait()
                    command.stderr.close()
                self.assertEqual(command.returncode, -signum)
                self.assertEqual(self.snapshot(), before)

    def run_renaming(self, args, inject="", calls="link,linkat,rename,renameat,renameat2"):
        """(exit code, standard error, renames) of a command under strace: the system calls that
        put a file in its place (or the calls named), in order, with the files of descriptors;
        with inject, strace's injection into them."""
        log = self.path("renames.log")
        injected = ["-e", "inject=%s:%s" % (calls, inject)] if inject else []
        # LeakSanitizer cannot work under ptrace (the sanitizer build); its other checks can.
        asan = "ASAN_OPTIONS=%s:detect_leaks=0" % os.environ.get("ASAN_OPTIONS", "")
        code, err = self.run_tool(["strace", "-f", "-qq", "-y", "-o", log, "-E", asan, "-e",
                                   "trace=" + calls] + injected + args, preexec=no_core_files)
        with open(log) as f:
            lines = [line for line in f if "(" in line and not line.split()[1] in ("---", "+++")]
        os.unlink(log)
        return code, err, lines

    def test_a_signal_between_two_lasting_changes_waits_for_the_last(self):
        """A signal that comes after a command's first lasting change (the private key file, the
        key pair or certificate on the token) ends it only after the last (the public key or
        certificate file): nothing is left half made. strace sends the signal right after the
        rename before the one of the last file, found in a first run of the same command."""
        commands = [
            ([TVCRYPT, "genkey", "{d}/a.priv", "{d}/a.pub"], ["a.priv", "a.pub"]),
            ([TVGOST_TOKEN, "keygen", "--module", MODULE, "--id", "{id}", "--type",
              "gost2012_256", "--pubout", "{d}/p.pem"], ["p.pem"]),
            ([UTIL, "gen-gost", "--slot", "0", "--pin", PIN, "--id", "{id}", "--cert", "CN",
              "--cert-out", "{d}/c.pem"], ["c.pem"]),
        ]
        number = 0
        for args, outputs in commands:
            for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                with self.subTest(command=args[:2], signal=signum):
                    for name in outputs:
                        if os.path.exists(self.path(name)):
                            os.unlink(self.path(name))
                    number += 1
                    code, err, renames = self.run_renaming(
                        [a.replace("{id}", "%04x" % number) for a in args])
                    self.assertEqual(code, 0, err)
                    last = [line for line in renames if '"%s"' % self.path(outputs[-1]) in line]
                    self.assertEqual(len(last), 1, renames)
                    before = renames.index(last[0])
                    self.assertGreater(before, 0, renames)
                    for name in outputs:
                        os.unlink(self.path(name))
                    number += 1
                    code, err, _ = self.run_renaming(
                        [a.replace("{id}", "%04x" % number) for a in args],
                        "signal=%d:when=%d" % (signum, before))
                    self.assertIn(code, (-signum, 128 + signum), err)
                    made = sorted(n for n in os.listdir(self.dir)
                                  if n.split(".tmp-")[0] in outputs)
                    self.assertEqual(made, sorted(outputs), err)

    def test_a_signal_during_a_login_spends_no_try(self):
        """A signal of the keyboard once the token has counted a try of the right PIN (a rename
        of its token file): the login ends first and gives the try back, then the signal ends
        the command; Ctrl-C for softtoken-util, Ctrl-\\ for tvgost-token, whose module first
        writes the token's profile."""
        listing = [UTIL, "list"]
        before = subprocess.run(listing, capture_output=True, env=self.env, timeout=60).stdout
        code, err, renames = self.run_renaming(
            [UTIL, "gen-gost", "--slot", "0", "--pin", PIN, "--id", "20"],
            "signal=%d:when=1" % signal.SIGINT)
        self.assertIn(code, (-signal.SIGINT, 128 + signal.SIGINT), err)
        self.assertIn("token.json", renames[0])
        after = subprocess.run(listing, capture_output=True, env=self.env, timeout=60).stdout
        self.assertEqual(after, before)
        sign = [TVGOST_TOKEN, "sign", "--module", MODULE, "--id", "a1", "--in", "{d}/doc",
                "--out", "{d}/t.sig"]
        code, err, renames = self.run_renaming(sign)
        self.assertEqual(code, 0, err)
        # The last two renames of the token file are the count and the try given back.
        counted = [at + 1 for at, line in enumerate(renames) if "slot-0/token.json" in line]
        self.assertGreaterEqual(len(counted), 2, renames)
        code, err, _ = self.run_renaming(sign, "signal=%d:when=%d" % (signal.SIGQUIT, counted[-2]))
        self.assertIn(code, (-signal.SIGQUIT, 128 + signal.SIGQUIT), err)
        after = subprocess.run(listing, capture_output=True, env=self.env, timeout=60).stdout
        self.assertEqual(after, before)

    def test_a_signal_while_the_token_stores_leaves_nothing_behind(self):
        """A signal as softtoken-util stores a new token or object (strace sends it at the first
        call of the staging folder's or the object's own file, found in a first run) waits until
        it is stored whole: neither the staging folder nor an object's temporary file is left
        until the next command clears them."""
        tokens = self.env["TV_SOFTTOKEN_DIR"]
        with open(self.path("ec.crt"), "wb") as cert:
            cert.write(subprocess.run(["openssl", "req", "-x509", "-key", self.path("ec.pem"),
                                       "-subj", "/CN=x", "-days", "3"], check=True,
                                      capture_output=True).stdout)
        login = ["--slot", "0", "--pin", PIN]
        # (command, {n} its new slot in a first run and a second, the calls traced, what the
        # first call's line names, the signal)
        cases = [
            ([UTIL, "create", "--slot", "{n}", "--so-pin", "87654321"], "mkdir", ".creating-",
             signal.SIGTERM),
            ([UTIL, "import-key", "--file", "{d}/ec.pem"] + login, "fsync", ".obj.tmp-pair",
             signal.SIGINT),
            ([UTIL, "import-cert", "--file", "{d}/ec.crt"] + login, "fsync", ".obj.tmp-",
             signal.SIGHUP),
        ]
        objects = os.path.join(tokens, "slot-0", "objects")
        for args, calls, named, signum in cases:
            with self.subTest(command=args[1]):
                code, err, lines = self.run_renaming([a.replace("{n}", "4") for a in args],
                                                     calls=calls)
                self.assertEqual(code, 0, err)
                when = [at + 1 for at, line in enumerate(lines) if named in line]
                self.assertTrue(when, lines)
                stored = len(os.listdir(objects))
                code, err, _ = self.run_renaming([a.replace("{n}", "5") for a in args],
                                                 "signal=%d:when=%d" % (signum, when[0]), calls)
                self.assertIn(code, (-signum, 128 + signum), err)
                left = [n for n in os.listdir(tokens) if n.startswith(".creating-")]
                left += [n for n in os.listdir(objects) if not n.endswith(".obj")]
                self.assertEqual(left, [])
                if args[1] == "create":
                    self.assertTrue(os.path.isdir(os.path.join(tokens, "slot-5")))
                else:
                    self.assertEqual(len(os.listdir(objects)) - stored,
                                     2 if args[1] == "import-key" else 1)

    def test_a_login_short_of_descriptors_says_so(self):
        """Under `ulimit -n 5` the token cannot read its files: the tools name the limit, not a
        token taken out."""
        if asan_preload(MODULE):
            # UndefinedBehaviorSanitizer's type check probes memory through a pipe, and takes
            # what it cannot probe for a bad object: without descriptors it stops the tool first.
            self.skipTest("the sanitizers' checks need descriptors of their own")

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (5, 5))
        cases = [
            [UTIL, "gen-gost", "--slot", "0", "--pin", PIN, "--id", "22", "--cert", "x",
             "--cert-out", self.path("c.pem")],
            [UTIL, "create", "--slot", "3", "--so-pin", "87654321"],
            [TVGOST_TOKEN, "sign", "--module", MODULE, "--id", "a1", "--in", self.path("doc"),
             "--out", self.path("doc.tsig")],
        ]
        for args in cases:
            with self.subTest(command=args[:2]):
                done = subprocess.run(args, env=self.env, timeout=60, stdin=subprocess.DEVNULL,
                                      capture_output=True, preexec_fn=limit)
                err = done.stderr.decode()
                self.assertEqual(done.returncode, 1, err)
                self.assertIn("Too many open files (the limit of open files, ulimit -n, is 5)",
                              err)
                for blame in ("taken out", "REMOVED", "removed"):
                    self.assertNotIn(blame, err)
        self.assertEqual([n for n in os.listdir(self.env["TV_SOFTTOKEN_DIR"])
                          if n == "slot-3" or n.startswith(".creating-")], [])

    def test_a_change_made_is_not_failed_by_its_confirmation(self):
        """A confirmation that cannot be written (a full disk, a pipe whose reader has gone, with
        SIGPIPE as the shell leaves it) is told, but the change is made and the command
        succeeds: a script would otherwise make it again, and fail."""
        cases = [
            ([UTIL, "create", "--slot", "{n}", "--so-pin", "87654321"], "tokens/slot-{n}"),
            ([UTIL, "gen-gost", "--slot", "0", "--pin", PIN, "--id", "2{n}"], None),
            ([TVCRYPT, "genkey", "{d}/new{n}.priv", "{d}/new{n}.pub"], "{d}/new{n}.pub"),
        ]
        outputs = [("/dev/full", "No space left on device"), ("closed pipe", "Broken pipe")]
        for number, (output, told) in enumerate(outputs, 1):
            for args, made in cases:
                with self.subTest(command=args[1], output=output):
                    args = [a.replace("{n}", str(number)) for a in args]
                    if output == "closed pipe":
                        reader, stdout = os.pipe()
                        os.close(reader)
                    else:
                        stdout = os.open(output, os.O_WRONLY)
                    try:
                        code, err = self.run_tool(args, stdout=stdout)
                    finally:
                        os.close(stdout)
                    self.assertEqual(code, 0, err)
                    self.assertIn("cannot write standard output: %s; the command is done all "
                                  "the same" % told, err)
                    if made:
                        made = made.replace("{n}", str(number)).replace("{d}", self.dir)
                        made = os.path.join(self.work, made)
                        self.assertTrue(os.path.exists(made), made)
            code, _ = self.run_tool([UTIL, "gen-gost", "--slot", "0", "--pin", PIN, "--id",
                                     "2%d" % number])
            self.assertEqual(code, 1, "the key of id 2%d was not made" % number)

    def test_a_double_dash_ends_the_options(self):
        cases = [
            ([TVCRYPT, "sign", "key.priv", "doc", "--", "-sig"], "-sig"),
            ([TVCRYPT, "encrypt", "--cipher", "magma-ctr", "--key", KEY, "--iv", "00112233",
              "--", "doc", "-enc"], "-enc"),
            ([TVCRYPT, "digest", "--", "doc.sig"], None),
            ([UTIL, "list", "--"], None),
            ([TVGOST_TOKEN, "sign", "--module", MODULE, "--id", "a1", "--in", "doc", "--out",
              "-tsig", "--"], "-tsig"),
        ]
        for args, made in cases:
            with self.subTest(args=args[1:]):
                code, err = self.run_tool(args)
                self.assertEqual(code, 0, err)
                if made:
                    self.assertTrue(os.path.isfile(self.path(made)))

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
            ("folder", [TVGOST_TOKEN, "sign", "--module", MODULE, "--id", "a1", "--in", "{d}/in",
                        "--out", "{d}/new"], "is a folder"),
            ("empty", [UTIL, "import-cert", "--slot", "0", "--pin", PIN, "--file", "{d}/in"],
             "the file is empty"),
            ("empty", [UTIL, "import-key", "--slot", "0", "--pin", PIN, "--file", "{d}/in"],
             "the file is empty"),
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
            [TVGOST_TOKEN, "sign", "--module", MODULE, "--id", "a1", "--in", "{d}/doc",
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
            ([TVCRYPT, "sign", "{d}/zero.priv", "{d}/doc", "{d}/new"], 1,
             "zero.priv: not a private key of parameter set"),
            ([TVCRYPT, "sign", "{d}/odd-set.priv", "{d}/doc", "{d}/new"], 1,
             "odd-set.priv: parameter set 99 is none that tvcrypt knows"),
            ([TVCRYPT, "verify", "{d}/short.pub", "{d}/doc", "{d}/doc.sig"], 1,
             "short.pub: not a public key of parameter set"),
            ([TVCRYPT, "verify", "{d}/off-curve.pub", "{d}/doc", "{d}/doc.sig"], 1,
             "off-curve.pub: not a public key of parameter set"),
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
    sys.exit(unittest_main.run())
