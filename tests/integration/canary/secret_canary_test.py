"""Secret canary: known PINs, keys and (once the program serves it) the proxy secret go through
the system's demo paths; afterwards no captured output line (logs, error texts) and no file the
system wrote contains any of them in the clear, in hexadecimal or in Base64. That holds for the
token's own storage too: it keeps no PIN, and the keys put on it only sealed.

Each path is a method named path_*; a new deliverable adds its own (the proxy secret through
tvlink's proxy, the PIN cache file, the page option readers) and lists its secrets in SECRETS.

usage: secret_canary_test.py --name=path ... (softtoken, softtoken-util, tvgost-token, tvgost,
       tvengine, tvcrypt, wire-host, tvlink, tvplugin-host,
       pki-core)
"""
import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
from asan_preload import asan_preload  # noqa: E402
import unittest_main  # noqa: E402

TOOLS = dict(arg[2:].split("=", 1) for arg in sys.argv[1:] if arg.startswith("--"))
del sys.argv[1:]

USER_PIN = "Cn4ryUs3rP1n"
SO_PIN = "Cn4rySoP1n77"
WRONG_PIN = "Cn4ryWr0ngP1n"
CIPHER_KEY = "c4a7c0ffee5eed0ddba11fadedcafe0123456789abcdef0f1e2d3c4b5a697887"
MAC_KEY = "77c4a7c0ffee5eed0ddba11fadedcafe0123456789abcdef0f1e2d3c4b5a6978"
PROXY_SECRET = "Cn4ryPr0xyS3cr3t"  # no path serves it yet: tvlink's proxy will add one

# name -> value
SECRETS = {
    "user PIN": USER_PIN.encode(),
    "SO PIN": SO_PIN.encode(),
    "wrong PIN": WRONG_PIN.encode(),
    "cipher key": bytes.fromhex(CIPHER_KEY),
    "MAC key": bytes.fromhex(MAC_KEY),
    "proxy secret": PROXY_SECRET.encode(),
}


def forms(value):
    """The spellings a leak could take: raw, hex both cases, Base64 (at three alignments)."""
    out = {value, value.hex().encode(), value.hex().upper().encode()}
    for shift in range(3):
        text = base64.b64encode(b"\0" * shift + value)[4 if shift else 0:]
        out.add(text[:-4] if len(text) > 8 else text)
    return {f for f in out if len(f) >= 8}


class SecretCanaryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        base = os.environ.get("TV_TEST_TMP")
        if base:
            os.makedirs(base, exist_ok=True)
        cls.work = tempfile.mkdtemp(prefix="canary.", dir=base)
        cls.tokens = os.path.join(cls.work, "tokens")
        cls.env = dict(os.environ, TV_SOFTTOKEN_DIR=cls.tokens, HOME=cls.work,
                       XDG_STATE_HOME=os.path.join(cls.work, "state"),
                       XDG_CONFIG_HOME=os.path.join(cls.work, "config"),
                       CANARY_USER_PIN=USER_PIN, CANARY_SO_PIN=SO_PIN)
        cls.outputs = []  # (what ran, captured text)
        cls.inputs = set()  # files the test wrote itself with a secret in them

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def run_tool(self, what, args, env=None, input=None, check=True):
        full = dict(self.env, **(env or {}))
        proc = subprocess.run(args, env=full, input=input, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=self.work, timeout=120)
        self.outputs.append((what, proc.stdout + b"\n" + proc.stderr))
        if check:
            self.assertEqual(proc.returncode, 0, "%s failed: %s" % (what, proc.stderr[-2000:]))
        return proc

    def write_input(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        self.inputs.add(path)
        return path

    def token_key(self, name):
        """A fresh P-256 key to put on the token, as PEM and DER files of the test's own; its
        private value joins the secrets."""
        pem = self.write_input(name + ".pem", b"")
        der = self.write_input(name + ".der", b"")
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-out", pem], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["openssl", "pkey", "-in", pem, "-outform", "DER", "-out", der],
                       check=True)
        with open(der, "rb") as f:
            data = f.read()
        at = data.index(b"\x02\x01\x01\x04\x20") + 5  # ECPrivateKey: version 1, privateKey
        SECRETS["token key via " + name] = data[at:at + 32]
        return pem, der

    # --- paths -------------------------------------------------------------------------------

    def path_pki_core(self):
        """The PKI core's PIN operations, the PIN cache and the journal, on a token of its own."""
        tokens = os.path.join(self.work, "core-tokens")
        env = {"TV_SOFTTOKEN_DIR": tokens, "CANARY_WRONG_PIN": WRONG_PIN,
               "TVPLUGIN_PKCS11_MODULE": TOOLS["softtoken"]}
        self.run_tool("core token", [TOOLS["softtoken-util"], "create", "--slot", "0",
                                     "--label", "core", "--so-pin-env", "CANARY_SO_PIN",
                                     "--pin-env", "CANARY_USER_PIN"], env=env)
        self.run_tool("core PIN operations", [TOOLS["pki-core"],
                                              os.path.join(self.work, "core-pin-cache")], env=env)

    def path_softtoken(self):
        util = TOOLS["softtoken-util"]
        self.run_tool("create token", [util, "create", "--slot", "0", "--label", "canary",
                                       "--so-pin-env", "CANARY_SO_PIN", "--pin-env",
                                       "CANARY_USER_PIN"])
        self.run_tool("generate GOST key", [util, "gen-gost", "--slot", "0", "--pin", USER_PIN,
                                            "--type", "2012-256", "--id", "c1", "--label",
                                            "canary", "--cert", "Canary", "--cert-out",
                                            os.path.join(self.work, "canary.pem")])
        self.run_tool("wrong PIN", [util, "gen-gost", "--slot", "0", "--pin", WRONG_PIN,
                                    "--id", "c2"], check=False)
        self.run_tool("list", [util, "list"])
        module = TOOLS["softtoken"]
        env = asan_preload(module)
        tool = ["pkcs11-tool", "--module", module]
        pem, _ = self.token_key("softtoken-util")
        self.run_tool("import key", [util, "import-key", "--slot", "0", "--pin", USER_PIN,
                                     "--file", pem, "--id", "c7", "--label", "imported"])
        _, der = self.token_key("pkcs11-tool")
        self.run_tool("pkcs11-tool write key", tool + ["--login", "--pin", USER_PIN,
                                                        "--write-object", der, "--type",
                                                        "privkey", "--id", "c8"], env=env)
        self.run_tool("pkcs11-tool login", tool + ["--login", "--pin", USER_PIN, "-O"], env=env)
        self.run_tool("pkcs11-tool wrong PIN", tool + ["--login", "--pin", WRONG_PIN, "-O"],
                      env=env, check=False)
        self.run_tool("pkcs11-tool change PIN", tool + ["--login", "--pin", USER_PIN,
                                                         "--change-pin", "--new-pin",
                                                         USER_PIN[::-1]], env=env)
        self.run_tool("pkcs11-tool change back", tool + ["--login", "--pin", USER_PIN[::-1],
                                                          "--change-pin", "--new-pin",
                                                          USER_PIN], env=env)
        self.run_tool("pkcs11-tool SO", tool + ["--login", "--login-type", "so", "--so-pin",
                                                SO_PIN, "--init-pin", "--pin", USER_PIN],
                      env=env)
        # The keys put on the token still sign after the PIN changes.
        doc = self.write_input("token-doc.txt", b"signed on the token\n")
        for key_id in ("c7", "c8"):
            self.run_tool("pkcs11-tool sign with " + key_id,
                          tool + ["--login", "--pin", USER_PIN, "--sign", "--id", key_id, "-m",
                                  "ECDSA-SHA256", "-i", doc, "-o",
                                  os.path.join(self.work, key_id + ".sig")], env=env)

    def path_tvgost_token(self):
        module = TOOLS["softtoken"]
        tool = TOOLS["tvgost-token"]
        pub = os.path.join(self.work, "token.pub.pem")
        doc = self.write_input("doc.txt", b"canary document\n")
        self.run_tool("token keygen", [tool, "keygen", "--module", module, "--id", "c3",
                                       "--type", "gost2012_256", "--pubout", pub],
                      env={"TVGOST_PIN": USER_PIN})
        self.run_tool("token sign", [tool, "sign", "--module", module, "--id", "c3", "--in", doc,
                                     "--out", os.path.join(self.work, "doc.sig")],
                      env={"TVGOST_PIN": USER_PIN})
        self.run_tool("token wrong PIN", [tool, "sign", "--module", module, "--id", "c3",
                                          "--in", doc, "--out",
                                          os.path.join(self.work, "bad.sig")],
                      env={"TVGOST_PIN": WRONG_PIN}, check=False)

    def path_tvcrypt(self):
        tool = TOOLS["tvcrypt"]
        plain = self.write_input("plain.bin", b"canary plain text " * 64)
        key_file = self.write_input("key.hex", CIPHER_KEY.encode() + b"\n")
        sealed = os.path.join(self.work, "sealed.bin")
        self.run_tool("encrypt", [tool, "encrypt", "--cipher", "kuznyechik-ctr", "--key",
                                  CIPHER_KEY, "--iv", "1234567890abcdef", plain, sealed])
        self.run_tool("decrypt", [tool, "decrypt", "--cipher", "kuznyechik-ctr", "--key-file",
                                  key_file, "--iv", "1234567890abcdef", sealed,
                                  os.path.join(self.work, "opened.bin")])
        self.run_tool("short key", [tool, "encrypt", "--cipher", "magma-ctr", "--key",
                                    CIPHER_KEY[:-2], "--iv", "12345678", plain,
                                    os.path.join(self.work, "never.bin")], check=False)

    def path_engines(self):
        plain = self.write_input("engine-plain.bin", b"canary engine text " * 32)
        for engine in (TOOLS["tvgost"], TOOLS["tvengine"]):
            env = asan_preload(engine)
            name = os.path.basename(engine)
            self.run_tool(name + " enc", ["openssl", "enc", "-engine", engine, "-gost89", "-K",
                                          CIPHER_KEY, "-iv", "0102030405060708", "-in", plain,
                                          "-out", os.path.join(self.work, name + ".enc")],
                          env=env)
            self.run_tool(name + " mac", ["openssl", "dgst", "-engine", engine, "-mac",
                                          "gost-mac", "-macopt", "hexkey:" + MAC_KEY, plain],
                          env=env)
            self.run_tool(name + " bad key", ["openssl", "dgst", "-engine", engine, "-mac",
                                              "gost-mac", "-macopt", "hexkey:" + MAC_KEY[:-2],
                                              plain], env=env, check=False)

    def path_wire_host(self):
        """The extension's login and connect calls through the real wire with debug logs."""
        frames = []

        def frame(message):
            body = json.dumps(message, separators=(",", ":")).encode()
            frames.append(struct.pack("<I", len(body)) + body)

        def call(seq, name, args):
            frame({"type": 2, "channel": 0, "payload": [1, name, 1, seq, args]})

        frame({"type": 0, "transportVersion": {"major": 2, "minor": 0, "patch": 0},
               "apiVersion": {"major": 2, "minor": 0, "patch": 0},
               "paths": {"loginPage": "login.html", "errorPage": "error.html"}})
        call(1, "startEventLoop", {})
        call(2, "login", {"1": {"str": "no such token"}, "2": {"str": USER_PIN}})
        call(3, "login", {"1": {"str": "x"}, "2": {"i32": 7}, "3": {"str": WRONG_PIN}})
        call(4, "connect", {"1": {"str": "example.org"}, "2": {"i32": 443},
                            "3": {"str": PROXY_SECRET}})
        frame({"type": 1})
        self.run_tool("wire host", [TOOLS["wire-host"]], input=b"".join(frames), check=False)

    def path_tvlink(self):
        """tvlink on the software token of path_softtoken: a wrong and the right PIN, then the
        proxy secret it draws, used through its proxy and once spoiled. Its frames are the
        extension's business (the secret is handed over there); its log is checked."""
        stores = os.path.join(self.work, "stores")
        os.makedirs(os.path.join(stores, "ROOT"), exist_ok=True)
        env = dict(self.env, TV_CERT_STORE_DIR=stores, TV_SYSTEM_CA_DIR="")
        proc = subprocess.Popen([TOOLS["tvlink"], "chrome-extension://canary/"], env=env,
                                cwd=self.work, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

        def send(message):
            body = json.dumps(message, separators=(",", ":")).encode()
            proc.stdin.write(struct.pack("<I", len(body)) + body)
            proc.stdin.flush()

        def read():
            header = proc.stdout.read(4)
            if len(header) < 4:
                return None
            return json.loads(proc.stdout.read(struct.unpack("<I", header)[0]))

        def call(seq, name, args):
            send({"type": 2, "channel": 0, "payload": [1, name, 1, seq, args]})
            while True:
                message = read()
                self.assertIsNotNone(message, "tvlink ended")
                if message.get("channel") == 0 and message["payload"][3] == seq:
                    return message["payload"][4]

        try:
            self.assertEqual(read()["type"], 0)
            send({"type": 0, "transportVersion": {"major": 2, "minor": 0, "patch": 0},
                  "apiVersion": {"major": 2, "minor": 0, "patch": 0},
                  "paths": {"loginPage": "login.html", "errorPage": "error.html"}})
            token = call(1, "queryTokens", {})["0"]["lst"][2]["1"]["str"]
            self.assertIn("1", call(2, "login", {"1": {"str": token}, "2": {"str": WRONG_PIN}}))
            self.assertEqual(call(3, "login", {"1": {"str": token}, "2": {"str": USER_PIN}}), {})
            info = call(4, "proxyInfo", {})["0"]["rec"]
            port, secret = info["1"]["i32"], info["2"]["str"]
            SECRETS["tvlink's proxy secret"] = secret.encode()
            spoiled = secret[:-2] + ("B=" if secret[-2] != "B" else "C=")
            for what, value in (("proxy secret", secret), ("spoiled secret", spoiled)):
                self.run_tool("curl through tvlink with the " + what,
                              ["curl", "-s", "-S", "-D", "-", "-o", "/dev/null", "-x",
                               "http://127.0.0.1:%d" % port, "-H", "X-Tvlink-Proxy-Auth: " + value,
                               "http://localhost:%d/" % port], check=False)
            send({"type": 1})
            while read() is not None:
                pass
        finally:
            proc.stdin.close()
            log = proc.stderr.read()
            proc.wait(timeout=60)
            proc.stdout.close()
            proc.stderr.close()
        self.outputs.append(("tvlink log", log))
        self.assertEqual(proc.returncode, 0, log[-2000:])

    def path_page_host(self):
        """PINs of pages through tvplugin-host and both plug-ins, and a frame cut inside a PIN."""
        def frames(*messages):
            out = b""
            for message in messages:
                body = message if isinstance(message, bytes) else json.dumps(message).encode()
                out += struct.pack("<I", len(body)) + body
            return out

        def call(id, method, args):
            return {"type": "call", "id": id, "method": method, "args": args}

        host = [TOOLS["tvplugin-host"], "chrome-extension://canary/"]
        self.run_tool("page host, plug-in 2", host, input=frames(
            {"type": "create", "mime": "application/x-tavinel-plugin"},
            call(1, "login", [0, USER_PIN]), call(2, "login", [0, WRONG_PIN]),
            call(3, "changePin", [0, USER_PIN, USER_PIN[::-1], {}]),
            call(4, "unblockUserPin", [0, SO_PIN]),
            call(5, "login", [0, USER_PIN, "surplus"]), call(6, "login", [WRONG_PIN, 1])))
        self.run_tool("page host, plug-in 1", host, input=frames(
            {"type": "create", "mime": "application/x-tavinel-pki"},
            call(1, "login", [0, USER_PIN, {"$function": 1}, {"$function": 2}]),
            call(2, "login", [0, WRONG_PIN])))
        cut = json.dumps(call(1, "login", [0, WRONG_PIN])).encode()
        self.run_tool("page host, frame cut in a PIN", host, check=False, input=frames(
            {"type": "create", "mime": "application/x-tavinel-plugin"},
            cut[:cut.index(WRONG_PIN.encode()) + len(WRONG_PIN)]))

    # --- the check -----------------------------------------------------------------------------

    def test_no_secret_leaves_through_any_path(self):
        paths = sorted(name for name in dir(self) if name.startswith("path_"))
        for name in paths:
            with self.subTest(path=name):
                getattr(self, name)()
        leaks = []
        for what, text in self.outputs:
            for secret, value in SECRETS.items():
                if any(form in text for form in forms(value)):
                    leaks.append("%s: output of '%s'" % (secret, what))
        for folder, _, files in os.walk(self.work):
            for name in files:
                path = os.path.join(folder, name)
                if path in self.inputs:
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                for secret, value in SECRETS.items():
                    if any(form in data for form in forms(value)):
                        leaks.append("%s: file %s" % (secret, os.path.relpath(path, self.work)))
        self.assertEqual(leaks, [], "secrets left the system")
        self.assertGreaterEqual(len(self.outputs), 15, "paths did not run")


if __name__ == "__main__":
    sys.exit(unittest_main.run(verbosity=2))
