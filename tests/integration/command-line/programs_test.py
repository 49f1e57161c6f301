"""Every installed program answers as Linux programs do: --help (of the program and of each of
its commands) prints the usage on standard output and exits 0, --version prints the name and
version, and a wrong command line (an option given twice too) prints the usage on standard error
and exits 2, before the program touches a token or a module. An answer that cannot be written to
standard output exits 1, told on standard error.

usage: programs_test.py VERSION TVLINK_VERSION TVLINK TVPLUGIN_HOST TVCRYPT SOFTTOKEN_UTIL TVGOST_TOKEN
"""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
import unittest_main  # noqa: E402

# tvlink, the extension's host, is versioned apart from the project.
VERSIONS = {"tvlink": sys.argv[2]}
VERSION = sys.argv[1]
PROGRAMS = dict(zip(["tvlink", "tvplugin-host", "tvcrypt", "softtoken-util", "tvgost-token"],
                    sys.argv[3:8]))
del sys.argv[1:]

# Command lines each program refuses. The hosts take whatever the browser passes, so only a bad
# option value is wrong for tvlink and nothing for tvplugin-host.
WRONG = {
    "tvlink": [["--port", "x"], ["--port"]],
    "tvcrypt": [[], ["no-such-command"], ["digest"], ["digest", "a", "b"],
                ["sign", "a", "b", "-out"], ["verify", "--", "a", "b"],
                ["encrypt", "--cipher", "magma-ctr", "--key", "00" * 32, "--iv", "00112233",
                 "--cipher", "magma-ctr", "a", "b"],
                ["decrypt", "--cipher", "magma-ctr", "--key", "00" * 32, "--iv", "00112233",
                 "--iv", "00112233", "a", "b"]],
    "softtoken-util": [[], ["no-such-command"], ["create", "--no-such-option", "1"],
                       ["create", "--slot"], ["create", "0"], ["remove"],
                       ["list", "--slot", "0"], ["list", "--", "x"]],
    "tvgost-token": [[], ["no-such-command", "--module", "/no/module.so", "--id", "1"],
                     ["sign", "--module", "/no/module.so", "--id", "1"],
                     ["sign", "--module", "/no/module.so", "--id", "1", "--in", "a", "--out"],
                     ["sign", "--module", "/no/module.so", "--id", "1", "--in", "a", "--out",
                      "b", "--type", "gost2001"],
                     ["keygen", "--module", "/no/module.so", "--id", "1", "--type", "rsa",
                      "--pubout", "p"],
                     ["sign", "--module", "/no/module.so", "--id", "1", "--in", "a", "--out",
                      "b", "--", "c"],
                     ["sign", "--module", "/no/module.so", "--id", "1", "--in", "a", "--out",
                      "b", "--out", "c"]],
}

# Every command of the programs that take one.
COMMANDS = {
    "tvcrypt": ["digest", "encrypt", "decrypt", "genkey", "sign", "verify"],
    "softtoken-util": ["create", "list", "remove", "insert", "import-cert", "import-key",
                       "gen-gost"],
    "tvgost-token": ["keygen", "sign"],
}


class ProgramsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(dir=os.environ.get("TV_TEST_TMP"))
        # Nothing here may reach a real token folder or PIN.
        cls.env = dict(os.environ, TV_SOFTTOKEN_DIR=os.path.join(cls.work.name, "tokens"),
                       TVGOST_PIN="12345678")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def run_program(self, name, args):
        done = subprocess.run([PROGRAMS[name]] + args, stdin=subprocess.DEVNULL,
                              capture_output=True, env=self.env, cwd=self.work.name, timeout=60)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def test_help_on_standard_output(self):
        for name in PROGRAMS:
            for option in ("--help", "-h"):
                with self.subTest(program=name, option=option):
                    rc, out, err = self.run_program(name, [option])
                    self.assertEqual((rc, err), (0, ""))
                    self.assertTrue(out.startswith("usage: %s " % name), out)

    def test_every_command_answers_help(self):
        for name, commands in COMMANDS.items():
            for command in commands:
                with self.subTest(program=name, command=command):
                    rc, out, err = self.run_program(name, [command, "--help"])
                    self.assertEqual((rc, err), (0, ""))
                    self.assertTrue(out.startswith("usage: %s " % name), out)
                    self.assertIn(command, out)
        self.assertEqual(os.listdir(self.work.name), [], "--help made files")

    def test_version(self):
        for name in PROGRAMS:
            with self.subTest(program=name):
                self.assertEqual(self.run_program(name, ["--version"]),
                                 (0, "%s (Tavinel) %s\n" % (name, VERSIONS.get(name, VERSION)), ""))

    def test_an_answer_that_cannot_be_written_fails(self):
        cases = [[option] for option in ("--help", "--version")]
        for name in ("tvcrypt", "softtoken-util", "tvgost-token"):
            for args in cases + [[COMMANDS[name][0], "--help"]] + (
                    [["list"]] if name == "softtoken-util" else []):
                with self.subTest(program=name, args=args), open("/dev/full", "w") as full:
                    done = subprocess.run([PROGRAMS[name]] + args, stdin=subprocess.DEVNULL,
                                          stdout=full, stderr=subprocess.PIPE, env=self.env,
                                          cwd=self.work.name, timeout=60)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertIn(b": cannot write standard output: No space left on device",
                                  done.stderr)

    def test_a_wrong_command_line_is_refused_with_the_usage(self):
        for name, cases in WRONG.items():
            for args in cases:
                with self.subTest(program=name, args=args):
                    rc, out, err = self.run_program(name, args)
                    self.assertEqual((rc, out), (2, ""), err)
                    self.assertIn("usage: %s " % name, err)
        self.assertEqual(os.listdir(self.work.name), [], "a refused command made files")


if __name__ == "__main__":
    sys.exit(unittest_main.run())
