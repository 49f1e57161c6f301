"""A faulty vendor module as a user of the engines meets it: openssl with tvengine's standalone
mode, and tvgost-token (the token access library with tvgost), over a module that passes every
call to the software token and answers one thing wrong (tests/support/misbehaving-module.cpp): no
function list, an empty entry, a list or search without end, a count past its room, a huge count
or length, a signature of zeros, random bytes it never wrote. Each program refuses the module in the same words, naming the module and what it did;
none crashes, hangs or allocates what the module announced. A slot list that grew once, or a slot
gone before its info was read, does not stop them.

usage: faulty_module_test.py TVENGINE TVGOST_TOKEN SOFTTOKEN_UTIL MISBEHAVING_MODULE
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
import unittest_main  # noqa: E402

TVENGINE, TVGOST_TOKEN, UTIL, MODULE = sys.argv[1:5]
del sys.argv[1:]
PIN = "12345678"

# What the module does wrong, and the words every program gives for it after "PKCS#11 module
# <file>: " (a regular expression).
FAULTS = {
    "no-list": "C_GetFunctionList answered CKR_OK with no function list",
    "no-entry:C_Sign": "its function list has no C_Sign",
    "no-entry:C_GetAttributeValue": "its function list has no C_GetAttributeValue",
    "past-room:C_GetSlotList": "C_GetSlotList answered [0-9]+ for a room of [0-9]+",
    "huge:C_GetSlotList": "C_GetSlotList announced a slot count of 18446744073709551614, more "
                          "than the 1024 taken",
    "huge:C_GetAttributeValue": "C_GetAttributeValue announced an? [a-z]+ of 1073741824, more "
                                "than the [0-9]+ taken",
    # Both ask for the slot list again while it grows, a few times.
    "endless:C_GetSlotList": "C_GetSlotList answered CKR_BUFFER_TOO_SMALL 3 times in a row",
    "huge:C_Sign": "C_Sign announced an output of 1073741824, more than the 4096 taken",
    "zero:C_Sign": "C_Sign answered a signature whose r or s is zero",
    "untouched:C_GenerateRandom": "C_GenerateRandom answered 16 zero bytes in a row for random "
                                  "bytes",
    # What only the token library calls.
    "no-vendor-list": "C_EX_GetFunctionListExtended answered CKR_OK with no function list",
    "endless:C_FindObjects": "C_FindObjects found more than 4096 objects without an end",
    "grows:C_EX_ProfileControl": "C_EX_ProfileControl answered CKR_BUFFER_TOO_SMALL for the room "
                                 "it had asked for",
}
BOTH = ["no-list", "no-entry:C_Sign", "no-entry:C_GetAttributeValue", "past-room:C_GetSlotList",
        "huge:C_GetSlotList", "huge:C_GetAttributeValue", "endless:C_GetSlotList", "huge:C_Sign",
        "zero:C_Sign"]
# What the same command survives: soundly answered, an entry no program calls left empty, a
# slot list that grew once between its two calls (asked again), and a slot or token gone between
# the slot list and its info (that slot left out, the others used).
TAKEN = ["", "no-entry:C_VerifyRecover", "grows-once:C_GetSlotList", "gone:C_GetSlotInfo",
         "gone:C_GetTokenInfo"]


class FaultyModuleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(dir=os.environ.get("TV_TEST_TMP"))
        cls.env = dict(os.environ, TV_SOFTTOKEN_DIR=os.path.join(cls.work.name, "tokens"),
                       OPENSSL_CONF="/dev/null", TVGOST_PIN=PIN)
        util = lambda *args: subprocess.run([UTIL] + list(args), env=cls.env, check=True,  # noqa
                                            stdout=subprocess.DEVNULL)
        util("create", "--slot", "0", "--label", "T", "--so-pin", "87654321", "--pin", PIN)
        util("gen-gost", "--slot", "0", "--pin", PIN, "--type", "2012-256", "--id", "01",
             "--label", "sign", "--cert", "Faulty module user")
        cls.data = os.path.join(cls.work.name, "data")
        with open(cls.data, "wb") as out:
            out.write(b"\x5a" * 32)
        cls.config = os.path.join(cls.work.name, "tvengine.cnf")
        with open(cls.config, "w") as out:
            out.write("openssl_conf = openssl_init\n[openssl_init]\nengines = engine_section\n"
                      "[engine_section]\ntvengine = tvengine_section\n[tvengine_section]\n"
                      "dynamic_path = %s\npkcs11_path = %s\ninit = 1\n" % (TVENGINE, MODULE))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def refuses(self, command, env, faults, taken_too=True):
        for taken in TAKEN if taken_too else []:
            with self.subTest(taken):
                done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                      env=dict(env, TV_MISBEHAVE=taken), cwd=self.work.name)
                self.assertEqual(done.returncode, 0, done.stderr)
        for fault in faults:
            with self.subTest(fault):
                # No timeout: a module without end must not keep the program.
                done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                      env=dict(env, TV_MISBEHAVE=fault), cwd=self.work.name)
                err = done.stderr.decode(errors="replace")
                self.assertGreater(done.returncode, 0, err)  # a failure, not a signal
                self.assertRegex(err, re.escape("PKCS#11 module %s: " % MODULE) + FAULTS[fault])

    def test_tvengine_in_openssl(self):
        sign = ["openssl", "pkeyutl", "-engine", "tvengine", "-keyform", "engine", "-sign",
                "-inkey", "pkcs11:token=T;object=sign?pin-value=" + PIN, "-in", self.data,
                "-out", os.path.join(self.work.name, "engine.sig")]
        self.refuses(sign, dict(self.env, OPENSSL_CONF=self.config), BOTH)

    def test_tvengine_random_bytes_in_openssl(self):
        # Random bytes the token never wrote are refused, however few are asked for.
        config = os.path.join(self.work.name, "rand.cnf")
        with open(self.config) as given, open(config, "w") as out:
            out.write(given.read() + "rand_token = pkcs11:token=T\nenable_rand = yes\n")
        for count in ("1", "40"):
            with self.subTest(count):
                self.refuses(["openssl", "rand", "-engine", "tvengine", "-hex", count],
                             dict(self.env, OPENSSL_CONF=config), ["untouched:C_GenerateRandom"],
                             taken_too=count == "1")

    def test_tvgost_token(self):
        sign = [TVGOST_TOKEN, "sign", "--module", MODULE, "--id", "01", "--in", self.data,
                "--out", os.path.join(self.work.name, "token.sig")]
        self.refuses(sign, self.env,
                     BOTH + ["no-vendor-list", "endless:C_FindObjects", "grows:C_EX_ProfileControl"])


if __name__ == "__main__":
    sys.exit(unittest_main.run())
