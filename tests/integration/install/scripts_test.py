"""The checkout's scripts on their command lines, from a copy of the checkout whose build is
elsewhere: --help answers on standard output with exit 0; a wrong command line is told with the
usage on standard error, exit 2, before anything is done (demo.sh and test.sh neither install
nor build); an installer takes only an executable program (a folder is none), lets in only the
extension it is given, writes its manifest 0644 in folders it makes 0755 whatever the umask, in
place of a link without writing through it, and tells a folder it cannot write in one line; by
default it writes into the user's Chromium folder, under an absolute $XDG_CONFIG_HOME only, and
without HOME (or with a relative one) it asks for --dir; a program whose path is not UTF-8 (which
the manifest's JSON cannot name) is refused; a manifest installed is told as installed, exit 0,
whatever standard output is. The demo started with standard input closed runs on its sample.

usage: scripts_test.py SOURCE_FOLDER
"""
import errno
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
import unittest_main  # noqa: E402

SOURCE = sys.argv[1]
del sys.argv[1:]

SCRIPTS = ["install-tvplugin-host.sh", "install-tvlink-host.sh", "native-messaging-host.sh",
           "demo.sh", "test.sh"]
EXTENSIONS = ["extension", "tvlink-test-extension"]
TVLINK_ID = "a" * 32


class ScriptsTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(dir=os.environ.get("TV_TEST_TMP"), prefix="scripts.")
        self.checkout = os.path.join(self.work, "checkout")
        os.makedirs(os.path.join(self.checkout, "scripts"))
        for script in SCRIPTS:
            shutil.copy(os.path.join(SOURCE, "scripts", script),
                        os.path.join(self.checkout, "scripts"))
        for extension in EXTENSIONS:
            os.makedirs(os.path.join(self.checkout, "browser", extension))
            shutil.copy(os.path.join(SOURCE, "browser", extension, "manifest.json"),
                        os.path.join(self.checkout, "browser", extension))
        # What the demo would run first: here it only leaves a mark.
        self.mark = os.path.join(self.work, "setup-ran")
        with open(os.path.join(self.checkout, "scripts", "setup.sh"), "w") as setup:
            setup.write("touch '%s'\nexit 3\n" % self.mark)
        self.program = os.path.join(self.work, "build", "host")
        os.makedirs(os.path.dirname(self.program))
        with open(self.program, "w") as program:
            program.write("#!/bin/sh\n")
        os.chmod(self.program, 0o755)
        self.hosts = os.path.join(self.work, "hosts")

    def tearDown(self):
        shutil.rmtree(self.work)

    def run_script(self, script, args, prefix=(), preexec=None, path=None, stdout=None,
                   **settings):
        """Runs a script (standard output kept unless stdout is given); path goes before $PATH,
        settings change its environment (None: unset)."""
        env = dict(os.environ, HOME=self.work, XDG_CONFIG_HOME=self.work + "/config")
        if path:
            env["PATH"] = path + os.pathsep + env["PATH"]
        env.update(settings)
        env = {name: value for name, value in env.items() if value is not None}
        done = subprocess.run(list(prefix) + ["bash", os.path.join(self.checkout, "scripts",
                                                                  script)] + args,
                              stdin=subprocess.DEVNULL, stdout=stdout or subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60, cwd=self.work,
                              preexec_fn=preexec, env=env)
        return (done.returncode, (done.stdout or b"").decode(errors="replace"),
                done.stderr.decode(errors="replace"))

    def write(self, path, text, mode=0o644):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def test_the_test_command_names_every_failure_at_its_end(self):
        # test.sh over stand-ins: the Release tree builds and one of its tests fails, writing
        # into the checkout as it goes; the ThreadSanitizer tree does not build; the ASan tree's
        # one test is a Python script with a case that skips itself (the real runner of
        # tests/support).
        scripts = os.path.join(self.checkout, "scripts")
        self.write(os.path.join(scripts, "setup.sh"), "exit 0\n")
        self.write(os.path.join(scripts, "check-format.sh"), "exit 0\n")
        self.write(os.path.join(scripts, "build.sh"), 'mkdir -p "$1"\n')
        self.write(os.path.join(scripts, "configure-sanitizer-tree.sh"), 'mkdir -p "$1"\n')
        self.write(os.path.join(scripts, "tsan-targets.txt"), "a_suite\n")
        self.write(os.path.join(scripts, "sanitizers", "asan-skip.txt"), "# none\n")
        skipping = os.path.join(self.work, "skipping_test.py")
        self.write(skipping, "\n".join([
            "import sys", "import unittest",
            "sys.path.insert(0, %r)" % os.path.join(SOURCE, "tests", "support"),
            "import unittest_main",
            "class Peers(unittest.TestCase):",
            "    def test_runs(self): pass",
            "    def test_needs_a_peer(self): self.skipTest('no peer here')",
            "sys.exit(unittest_main.run())", ""]))
        bin_folder = os.path.join(self.work, "bin")
        self.write(os.path.join(bin_folder, "cmake"), "\n".join([
            "#!/bin/sh",
            'case "$*" in *--build*build-tsan*) echo "tsan: compile error" >&2; exit 1 ;; esac', ""]),
            0o755)
        self.write(os.path.join(bin_folder, "ctest"), "\n".join([
            "#!/bin/sh",
            "mkdir -p Testing/Temporary",
            'case "$(basename "$PWD") $*" in',
            '    "build "*) echo "3:broken_case" >Testing/Temporary/LastTestsFailed.log',
            "        echo stray >../stray.txt; echo more >>../README.md; exit 8 ;;",
            '    "build-asan "*fuzz*) exit 0 ;;',
            '    "build-asan "*) /usr/bin/python3 %s >Testing/Temporary/LastTest.log 2>&1 ;;' % skipping,
            "esac", ""]), 0o755)
        for compiler in ("clang", "gcc"):
            self.write(os.path.join(bin_folder, compiler), "#!/bin/sh\n", 0o755)
        self.write(os.path.join(self.checkout, "README.md"), "The checkout as committed.\n")
        # The real ignore list, and a build tree left by an earlier run: the check must see past
        # both.
        with open(os.path.join(SOURCE, ".gitignore")) as ignored:
            self.write(os.path.join(self.checkout, ".gitignore"), ignored.read())
        self.write(os.path.join(self.checkout, "build-asan", "CMakeCache.txt"), "\n")
        git = ["git", "-C", self.checkout, "-c", "user.name=t", "-c", "user.email=t@t"]
        for command in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "checkout"]):
            subprocess.run(git + command, check=True, capture_output=True)

        code, out, err = self.run_script("test.sh", [], path=bin_folder)
        self.assertEqual(code, 1, out + err)
        self.assertEqual(out.splitlines()[-4:], [
            "Skipped cases in AddressSanitizer: Peers.test_needs_a_peer",
            "FAILED stage Release: broken_case",
            "FAILED stage ThreadSanitizer build",
            "FAILED stage checkout left changed: M README.md, A stray.txt"], out + err)

    def installers(self):
        return [("install-tvplugin-host.sh", "com.morvik.tavinel.plugin.json",
                 ["--host", self.program]),
                ("install-tvlink-host.sh", "com.morvik.tvlink.json",
                 ["--tvlink", self.program, "--extension-id", TVLINK_ID])]

    def test_help_on_standard_output(self):
        for script in ["install-tvplugin-host.sh", "install-tvlink-host.sh", "demo.sh",
                       "test.sh"]:
            for option in ("--help", "-h"):
                with self.subTest(script=script, option=option):
                    code, out, err = self.run_script(script, [option])
                    self.assertEqual((code, err), (0, ""))
                    self.assertTrue(out.startswith("usage: %s " % script), out)
        self.assertFalse(os.path.exists(self.mark), "--help ran the set-up")

    def test_a_wrong_command_line_does_nothing(self):
        plugin = ["--host", self.program]
        tvlink = ["--tvlink", self.program, "--extension-id", TVLINK_ID]
        cases = [
            ("install-tvplugin-host.sh", plugin + ["--dir"], "--dir needs a value"),
            ("install-tvplugin-host.sh", ["--dir", self.hosts, "--host"], "--host needs a value"),
            ("install-tvplugin-host.sh", plugin + ["--dir", ""], "--dir needs a value"),
            ("install-tvplugin-host.sh", plugin + ["--force"], "unknown argument --force"),
            ("install-tvplugin-host.sh", plugin + ["--dir", self.hosts, "--dir", self.hosts],
             "--dir given twice"),
            ("install-tvplugin-host.sh", plugin + ["--", "--dir", self.hosts],
             "unexpected argument --dir"),
            ("install-tvlink-host.sh", tvlink + ["--dir"], "--dir needs a value"),
            ("install-tvlink-host.sh", tvlink + ["--tvlink", self.program], "--tvlink given twice"),
            ("install-tvlink-host.sh", ["--dir", self.hosts, "--tvlink", self.program,
                                        "--extension-id"], "--extension-id needs a value"),
            ("install-tvlink-host.sh", ["--tvlink", self.program, "--dir", self.hosts],
             "no --extension-id given"),
            ("install-tvlink-host.sh", ["--tvlink", self.program, "--dir", self.hosts,
                                        "--extension-id", "x"], "x is not an extension id"),
            ("demo.sh", ["--bogus"], "unknown option --bogus"),
            ("demo.sh", ["a", "b"], "one FILE at most"),
            ("demo.sh", ["--", "a", "b"], "one FILE at most"),
            ("test.sh", ["--bogus"], "unknown argument --bogus"),
            ("test.sh", ["build"], "unknown argument build"),
        ]
        for script, args, told in cases:
            with self.subTest(script=script, args=args):
                code, out, err = self.run_script(script, args)
                self.assertEqual((code, out), (2, ""), err)
                self.assertIn(told, err)
                self.assertIn("usage: %s " % script, err)
                self.assertNotIn("unbound variable", err)
                self.assertFalse(os.path.exists(self.hosts))
        for args in ([os.path.join(self.work, "missing")], ["--", "-missing"]):
            code, _, err = self.run_script("demo.sh", args)
            self.assertEqual(code, 1, err)
            self.assertIn("missing is not a readable file", err)
        self.assertFalse(os.path.exists(self.mark), "a script ran the set-up")

    def test_the_default_folder_is_the_users_chromium_folder(self):
        chromium = "chromium/NativeMessagingHosts"
        unset = "HOME is not set"
        cases = [
            ({}, os.path.join(self.work, "config", chromium)),
            ({"XDG_CONFIG_HOME": "relative"}, os.path.join(self.work, ".config", chromium)),
            ({"XDG_CONFIG_HOME": None}, os.path.join(self.work, ".config", chromium)),
            ({"XDG_CONFIG_HOME": None, "HOME": None}, unset),
            ({"XDG_CONFIG_HOME": "relative", "HOME": ""}, unset),
            ({"XDG_CONFIG_HOME": None, "HOME": "home"}, "HOME (home) is not an absolute path"),
        ]
        for settings, outcome in cases:
            for script, name, args in self.installers():
                with self.subTest(settings=settings, script=script):
                    code, out, err = self.run_script(script, args, **settings)
                    if outcome.startswith("/"):
                        self.assertEqual(code, 0, err)
                        self.assertTrue(os.path.isfile(os.path.join(outcome, name)))
                        shutil.rmtree(outcome)
                    else:
                        self.assertEqual((code, out, err), (1, "", "%s: %s; name the browser's "
                                         "host-manifest folder with --dir\n" % (script, outcome)))
        self.assertEqual(sorted(os.listdir(self.work)), [".config", "build", "checkout",
                                                         "config"])

    def test_a_program_path_that_is_not_utf8_is_refused(self):
        # A byte no UTF-8 text holds, a character past U+10FFFF.
        for odd in (b"\xff", b"\xf4\x90\x80\x80"):
            folder = os.path.join(os.fsencode(self.work), b"build-" + odd)
            os.mkdir(folder)
            program = os.path.join(folder, b"host")
            os.link(self.program, program)
            for script, name, args in self.installers():
                with self.subTest(script=script, path=odd):
                    args = [program if a == self.program else a for a in args]
                    code, out, err = self.run_script(script, args + ["--dir", self.hosts])
                    self.assertEqual(code, 1, err)
                    self.assertIn("is not UTF-8 text, which a host manifest cannot name", err)
                    self.assertFalse(os.path.exists(self.hosts))

    def test_a_manifest_installed_is_told_so_whatever_standard_output_is(self):
        for output, (script, name, args) in zip(("closed", "/dev/full"), self.installers()):
            with self.subTest(script=script, output=output):
                hosts = os.path.join(self.work, output.replace("/", "-"), "hosts")
                if output == "closed":
                    code, out, err = self.run_script(script, args + ["--dir", hosts],
                                                     preexec=lambda: os.close(1))
                else:
                    with open(output, "wb") as full:
                        code, out, err = self.run_script(script, args + ["--dir", hosts],
                                                         stdout=full)
                self.assertEqual(code, 0, err)
                self.assertTrue(os.path.isfile(os.path.join(hosts, name)))
        # Nowhere to tell it either.
        for script, name, args in self.installers():
            with self.subTest(script=script, output="both closed"):
                hosts = os.path.join(self.work, "both-closed", "hosts")
                code, out, err = self.run_script(script, args + ["--dir", hosts],
                                                 preexec=lambda: (os.close(1), os.close(2)))
                self.assertEqual(code, 0)
                self.assertTrue(os.path.isfile(os.path.join(hosts, name)))

    def test_the_demo_without_standard_input_runs_on_its_sample(self):
        # Set-up and build stand in; the demo's first tool tells what it was given and fails.
        scripts = os.path.join(self.checkout, "scripts")
        tool = os.path.join(self.work, "tvcrypt")
        self.write(tool, '#!/bin/sh\necho "tvcrypt $1: $(cat "$2")" >&2\nexit 7\n', 0o755)
        self.write(os.path.join(scripts, "setup.sh"), "exit 0\n")
        self.write(os.path.join(scripts, "build.sh"), 'mkdir -p "$1/crypt"\ncp %s "$1/crypt"\n'
                   % tool)
        code, out, err = self.run_script("demo.sh", [], preexec=lambda: os.close(0))
        self.assertEqual(code, 7, err)
        self.assertIn("The quick brown fox jumps over the lazy dog", err)
        self.assertIn('demo: FAILED in the step "GOST digests of the input', err)
        self.assertNotIn("Bad file descriptor", err)

    def test_a_folder_is_no_program(self):
        folder = os.path.dirname(self.program)
        for script, args in [("install-tvplugin-host.sh", ["--host", folder]),
                             ("install-tvlink-host.sh", ["--tvlink", folder,
                                                         "--extension-id", TVLINK_ID])]:
            with self.subTest(script=script):
                code, out, err = self.run_script(script, args + ["--dir", self.hosts])
                self.assertEqual(code, 1, out + err)
                self.assertIn("%s is a folder, not a program" % folder, err)
                self.assertFalse(os.path.exists(self.hosts))

    def test_the_manifest_is_0644_in_new_folders_0755_whatever_the_umask(self):
        for umask in (0o000, 0o077):
            for script, name, args in self.installers():
                with self.subTest(umask=oct(umask), script=script):
                    hosts = os.path.join(self.work, "config-%o" % umask, script, "hosts")
                    code, out, err = self.run_script(script, args + ["--dir", hosts],
                                                     preexec=lambda: os.umask(umask))
                    self.assertEqual(code, 0, err)
                    mode = os.stat(os.path.join(hosts, name)).st_mode & 0o7777
                    self.assertEqual(oct(mode), oct(0o644))
                    for folder in (hosts, os.path.dirname(hosts)):
                        mode = os.stat(folder).st_mode & 0o7777
                        self.assertEqual(oct(mode), oct(0o755), folder)

    def test_a_folder_named_like_an_option_and_a_double_dash(self):
        for script, name, args in self.installers():
            with self.subTest(script=script):
                code, out, err = self.run_script(script, args + ["--dir", "-odd", "--"])
                self.assertEqual(code, 0, err)
                self.assertTrue(os.path.isfile(os.path.join(self.work, "-odd", name)))

    def test_a_folder_that_cannot_be_written_is_told_in_one_line(self):
        os.makedirs(self.hosts)
        # The superuser writes in any folder whose file system lets it: a read-only mount of it.
        prefix = []
        if os.geteuid() == 0:
            prefix = ["unshare", "--mount", "sh", "-c",
                      'mount --bind -o ro "$0" "$0" && exec "$@"', self.hosts]
        else:
            os.chmod(self.hosts, 0o555)
        for script, name, args in self.installers():
            with self.subTest(script=script):
                code, out, err = self.run_script(script, args + ["--dir", self.hosts],
                                                 prefix=prefix)
                self.assertEqual(code, 1, err)
                self.assertNotIn("Traceback", err)
                self.assertEqual(err, "%s: cannot write %s: %s\n" % (
                    script, os.path.join(self.hosts, name),
                    os.strerror(errno.EROFS if prefix else errno.EACCES)))
                self.assertEqual(os.listdir(self.hosts), [])

    def test_the_manifest_takes_the_place_of_a_link(self):
        os.makedirs(self.hosts)
        outside = os.path.join(self.work, "outside")
        with open(outside, "w") as f:
            f.write("the user's own file\n")
        for script, name, args in [
                ("install-tvplugin-host.sh", "com.morvik.tavinel.plugin.json",
                 ["--host", self.program]),
                ("install-tvlink-host.sh", "com.morvik.tvlink.json",
                 ["--tvlink", self.program, "--extension-id", TVLINK_ID])]:
            with self.subTest(script=script):
                manifest = os.path.join(self.hosts, name)
                os.symlink(outside, manifest)
                code, out, err = self.run_script(script, args + ["--dir", self.hosts])
                self.assertEqual(code, 0, err)
                self.assertFalse(os.path.islink(manifest))
                with open(manifest) as m:
                    self.assertEqual(json.load(m)["path"], self.program)
                with open(outside) as f:
                    self.assertEqual(f.read(), "the user's own file\n")
        self.assertEqual(sorted(os.listdir(self.hosts)),
                         ["com.morvik.tavinel.plugin.json", "com.morvik.tvlink.json"])
        with open(os.path.join(self.hosts, "com.morvik.tvlink.json")) as m:
            self.assertEqual(json.load(m)["allowed_origins"],
                             ["chrome-extension://%s/" % TVLINK_ID])


if __name__ == "__main__":
    sys.exit(unittest_main.run())
