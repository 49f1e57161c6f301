"""The engines' errors as stock openssl prints them: each names its library and the function that
raised it, and its source file relative to the source tree, never a path of the machine that
built it.

usage: engine_errors_test.py TVENGINE TVGOST SOFTTOKEN SOFTTOKEN_UTIL
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
import unittest_main  # noqa: E402

TVENGINE, TVGOST, SOFTTOKEN, UTIL = sys.argv[1:5]
del sys.argv[1:]

# Folders of the build machine that must not show in an error.
MACHINE_PATHS = [os.path.realpath(os.environ[name]) for name in ("TV_SOURCE_DIR", "TV_BUILD_DIR")
                 if os.environ.get(name)]


class EngineErrorsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(dir=os.environ.get("TV_TEST_TMP"))
        tokens = os.path.join(cls.work.name, "tokens")
        cls.env = dict(os.environ, TV_SOFTTOKEN_DIR=tokens, OPENSSL_CONF="/dev/null")
        util = lambda *args: subprocess.run([UTIL] + list(args), env=cls.env, check=True,  # noqa
                                            stdout=subprocess.DEVNULL)
        util("create", "--slot", "0", "--label", "T", "--so-pin", "87654321", "--pin", "12345678")
        for key_id in ("01", "02"):
            util("gen-gost", "--slot", "0", "--pin", "12345678", "--id", key_id, "--label", "dup")
        cls.config = os.path.join(cls.work.name, "tvengine.cnf")
        with open(cls.config, "w") as out:
            out.write("openssl_conf = openssl_init\n[openssl_init]\nengines = engine_section\n"
                      "[engine_section]\ntvengine = tvengine_section\n[tvengine_section]\n"
                      "dynamic_path = %s\npkcs11_path = %s\ninit = 1\n" % (TVENGINE, SOFTTOKEN))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def failing_openssl(self, args, env):
        done = subprocess.run(["openssl"] + args, stdin=subprocess.DEVNULL, capture_output=True,
                              env=env, cwd=self.work.name, timeout=60)
        self.assertNotEqual(done.returncode, 0)
        return done.stderr.decode(errors="replace")

    def test_each_error_names_its_library_function_and_relative_file(self):
        cases = [
            ("tvengine: a URI that names two keys",
             ["pkey", "-engine", "tvengine", "-inform", "engine", "-pubin",
              "-in", "pkcs11:token=T;object=dup"],
             dict(self.env, OPENSSL_CONF=self.config),
             r":tvengine routines:findOneObject:ambiguous_p11_uri:"
             r"engine/standalone/object_search\.cpp:\d+:"),
            ("tvgost: a parameter set of no key",
             ["genpkey", "-engine", TVGOST, "-algorithm", "gost2012_256", "-pkeyopt", "paramset:Z"],
             self.env,
             r":tvgost routines:ctrlStr:invalid paramset:engines/gost/orig/gost_sign_pmeth\.cpp:"
             r"\d+:"),
        ]
        for name, args, env, expected in cases:
            with self.subTest(name):
                err = self.failing_openssl(args, env)
                self.assertRegex(err, re.compile(r"^[0-9A-F]+:error:[0-9A-F]+" + expected, re.M))
                self.assertNotIn("lib(", err)
                for path in MACHINE_PATHS:
                    self.assertNotIn(path, err)


if __name__ == "__main__":
    sys.exit(unittest_main.run())
