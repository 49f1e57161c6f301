"""Stock openssl with either engine, with settings that work and settings that fail: the engine is
torn down by OpenSSL's exit handler, after the static objects of the engine's library are gone,
and nothing it reaches then may be freed already. Nothing may be left without a pointer either.
A plain build runs openssl under valgrind; a sanitizer build preloads the sanitizer runtime into
openssl and reads its reports.

usage: engine_exit_test.py TVENGINE TVGOST SOFTTOKEN SOFTTOKEN_UTIL
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
from asan_preload import asan_preload  # noqa: E402
import unittest_main  # noqa: E402

TVENGINE, TVGOST, SOFTTOKEN, UTIL = sys.argv[1:5]
del sys.argv[1:]

PRELOAD = asan_preload(TVENGINE)
VALGRIND = ["valgrind", "--leak-check=full", "--errors-for-leak-kinds=definite",
            "--error-exitcode=99"]


class EngineExitTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(dir=os.environ.get("TV_TEST_TMP"))
        cls.env = dict(os.environ, TV_SOFTTOKEN_DIR=os.path.join(cls.work.name, "tokens"),
                       OPENSSL_CONF="/dev/null")
        for args in (["create", "--slot", "0", "--label", "My token", "--so-pin", "87654321"],
                     ["gen-gost", "--slot", "0", "--id", "01", "--label", "key"]):
            subprocess.run([UTIL] + args + ["--pin", "12345678"], env=cls.env, check=True,
                           stdout=subprocess.DEVNULL)
        cls.data = cls.path("data")
        with open(cls.data, "wb") as out:
            out.write(b"a few bytes\n")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    @classmethod
    def path(cls, name):
        return os.path.join(cls.work.name, name)

    def config(self, name, lines, engine="tvengine", module=TVENGINE):
        """An OpenSSL configuration that loads the engine's module with the settings' lines."""
        path = self.path(name + ".cnf")
        with open(path, "w") as out:
            out.write("openssl_conf = openssl_init\n[openssl_init]\nengines = engine_section\n"
                      "[engine_section]\n%s = %s_section\n[%s_section]\n"
                      "dynamic_path = %s\n%s\ninit = 1\n"
                      % (engine, engine, engine, module, "\n".join(lines)))
        return path

    def run_openssl(self, name, args, conf):
        """Runs openssl; its exit status and what the memory checker says of the run."""
        env = dict(self.env, OPENSSL_CONF=conf, **PRELOAD)
        if PRELOAD:
            done = subprocess.run(["openssl"] + args, env=env, capture_output=True, timeout=300)
            err = done.stderr.decode(errors="replace")
            found = [line for line in err.splitlines()
                     if re.search(r"Sanitizer|runtime error:", line)]
            return done.returncode, err if found else ""
        log = self.path(name + ".valgrind")
        done = subprocess.run(VALGRIND + ["--log-file=" + log, "openssl"] + args, env=env,
                              capture_output=True, timeout=300)
        with open(log) as report:
            text = report.read()
        clean = done.returncode != 99 and re.search(
            r"definitely lost: 0 bytes|All heap blocks were freed", text)
        return done.returncode, "" if clean else text

    def test_openssl_exits_cleanly_with_either_engine(self):
        token = "pkcs11_path = " + SOFTTOKEN
        rand = ["rand", "-engine", "tvengine", "-hex", "8"]
        pubkey = ["pkey", "-engine", "tvengine", "-inform", "engine", "-pubin",
                  "-in", "pkcs11:token=My%20token"]
        gost89 = ["enc", "-gost89", "-K", "11" * 32, "-iv", "22" * 8, "-in", self.data,
                  "-out", self.path("out")]
        cases = [
            # name, openssl arguments, settings (None: no configuration), exit status
            ("tvengine random from the token", rand,
             [token, "rand_token = pkcs11:token=My%20token", "enable_rand = yes"], 0),
            ("tvengine key from the token", pubkey[:-1] + ["pkcs11:token=My%20token;object=key"],
             [token], 0),
            ("tvengine cipher", gost89[:1] + ["-engine", TVENGINE] + gost89[1:], None, 0),
            ("rand_token without pkcs11_path", rand,
             ["rand_token = pkcs11:token=My%20token", "enable_rand = yes"], 1),
            ("rand_token of no token", rand,
             [token, "rand_token = pkcs11:token=None", "enable_rand = yes"], 1),
            ("rand_token naming an object", rand,
             [token, "rand_token = pkcs11:token=My%20token;object=k", "enable_rand = yes"], 1),
            ("enable_rand without rand_token", rand, [token, "enable_rand = yes"], 1),
            # The engine refuses to start; stock openssl rand goes on with OpenSSL's own random.
            ("enable_rand not yes or no", rand, [token, "enable_rand = Yes"], 0),
            ("pkcs11_path of no file", pubkey, ["pkcs11_path = " + self.path("none.so")], 1),
            ("pkcs11_path misspelled", pubkey, ["pkcs11_patth = " + SOFTTOKEN], 1),
            ("tvgost digest",
             ["dgst", "-engine", TVGOST, "-md_gost12_256", self.data], None, 0),
            ("tvgost cipher", gost89[:1] + ["-engine", TVGOST] + gost89[1:], None, 0),
            ("tvgost key", ["genpkey", "-engine", TVGOST, "-algorithm", "gost2012_256",
                            "-pkeyopt", "paramset:A", "-out", self.path("key.pem")], None, 0),
            # Settings of tvgost: taken, or refused so that the engine does not start.
            ("tvgost CRYPT_PARAMS", gost89[:1] + ["-engine", "tvgost"] + gost89[1:],
             ["CRYPT_PARAMS = id-tc26-gost-28147-param-Z"], 0),
            ("tvgost CRYPT_PARAMS of no set", gost89[:1] + ["-engine", "tvgost"] + gost89[1:],
             ["CRYPT_PARAMS = bogus"], 1),
            ("tvgost CRYPT_PARAMS misspelled", gost89[:1] + ["-engine", "tvgost"] + gost89[1:],
             ["CRYPT_PARAM = id-tc26-gost-28147-param-Z"], 1),
        ]
        for index, (name, args, settings, status) in enumerate(cases):
            with self.subTest(name):
                engine = ("tvgost", TVGOST) if name.startswith("tvgost") else ()
                conf = "/dev/null" if settings is None else self.config("case%d" % index,
                                                                         settings, *engine)
                code, report = self.run_openssl("case%d" % index, args, conf)
                self.assertEqual(report, "")
                self.assertEqual(code, status)


if __name__ == "__main__":
    sys.exit(unittest_main.run())
