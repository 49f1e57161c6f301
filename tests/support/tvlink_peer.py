"""The extension's side of tvlink for the tests: a tvlink process spoken to frame by frame, Thrift
clients whose messages travel on its channels (Debian's python3-thrift), and the fixtures the
tests share: a certtool GOST PKI, a software token with a CA-issued client certificate whose key
is on the token, a trust store folder and gnutls-serv as the GOST site.

Imported by tvlink_test.py, the valgrind test, the wire test, the Chromium test and the demo; needs the generated Python modules of the
control services on sys.path (tvlink.ApiService, tvlink.EventService).
"""
import base64
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time

from thrift.protocol import TJSONProtocol
from thrift.transport import TTransport
from tvlink import ApiService, EventService

import unittest_main

HOST_HANDSHAKE = (b'{"apiVersion":{"major":2,"minor":0,"patch":0},'
                  b'"paths":{"errorPage":"","loginPage":""},'
                  b'"transportVersion":{"major":2,"minor":0,"patch":0},"type":0}')
LOGIN_PAGE = "chrome-extension://test/login.html"
ERROR_PAGE = "chrome-extension://test/error.html"
PEER_HANDSHAKE = {"type": 0,
                  "transportVersion": {"major": 2, "minor": 0, "patch": 0},
                  "apiVersion": {"major": 2, "minor": 0, "patch": 0},
                  "paths": {"loginPage": LOGIN_PAGE, "errorPage": ERROR_PAGE}}
SO_PIN = "87654321"
USER_PIN = "12345678"
CLIENT_NAME = "Tavinel Test Client"
SOURCE = os.environ.get("TV_SOURCE_DIR", "")
BUILD = os.environ.get("TV_BUILD_DIR", "")
UTIL = os.path.join(BUILD, "softtoken", "softtoken-util")
MODULE = os.path.join(BUILD, "softtoken", "libtvpkcs11onyx.so")


def work_folder():
    """A temporary folder for one test run, below $TV_TEST_TMP when it is set."""
    base = os.environ.get("TV_TEST_TMP")
    if base:
        os.makedirs(base, exist_ok=True)
    return tempfile.TemporaryDirectory(dir=base)


def main(work):
    """Runs the test script's cases, removes its work folder and exits with their verdict."""
    try:
        status = unittest_main.run(verbosity=2)
    finally:
        work.cleanup()
    sys.exit(status)


def run(command, **kwargs):
    """Runs a command; its standard output, or an AssertionError with its output."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)
    if done.returncode != 0:
        raise AssertionError("%s failed: %s" % (command, done.stdout.decode(errors="replace")))
    return done.stdout.decode(errors="replace")


def streebog512_bytes(data):
    return subprocess.run(["nettle-hash", "-a", "streebog512", "--raw"], input=data,
                          stdout=subprocess.PIPE, check=True).stdout


def token_guid(serial, manufacturer="Morvik Co.", model="Tavinel ONYX"):
    parts = []
    for text in (manufacturer, model, serial):
        raw = text.encode()
        parts += [str(len(raw)).encode(), raw]
    return "1#" + base64.b64encode(streebog512_bytes(b"#".join(parts))).decode()


def der_of(pem_file):
    return subprocess.run(["openssl", "x509", "-in", pem_file, "-outform", "DER"],
                          stdout=subprocess.PIPE, check=True).stdout


def token_cert_guid(der, token):
    digest = streebog512_bytes(der)
    return "1#2#" + base64.b64encode(streebog512_bytes(digest + token.encode())).decode()


def trusted_cert_guid(der):
    return "1#1#" + base64.b64encode(streebog512_bytes(der)).decode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening_ports():
    """The TCP ports listening on 127.0.0.1, as `ss -ltn` shows them."""
    out = run(["ss", "-Hltn"])
    return {int(m.group(1)) for m in re.finditer(r"127\.0\.0\.1:(\d+)\s", out)}


def wait_listening(port, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("nothing listens on %d" % port)


class Fixture:
    """A work folder with a GOST PKI, software tokens and a trust store; the environment that
    points tvlink (and the programs it is tested with) at them."""

    def __init__(self, work):
        self.work = work
        self.tokens = os.path.join(work, "tokens")
        self.pki = os.path.join(work, "pki")
        self.stores = os.path.join(work, "stores")
        run(["sh", os.path.join(SOURCE, "tests/support/make-gost-pki.sh"), self.pki])
        for store in ("ROOT", "CA"):
            os.makedirs(os.path.join(self.stores, store), exist_ok=True)
        run(["cp", os.path.join(self.pki, "ca.crt"), os.path.join(self.stores, "ROOT")])
        self.env = dict(os.environ)
        self.env.update({
            "TV_SOFTTOKEN_DIR": self.tokens,
            "TV_CERT_STORE_DIR": self.stores,
            "TV_SYSTEM_CA_DIR": "",
            "TVLINK_TEST_IANA_GOST_SUITE": "1",
            "XDG_CONFIG_HOME": os.path.join(work, "config"),
            "XDG_STATE_HOME": os.path.join(work, "state"),
            "TV_TEST_SO_PIN": SO_PIN,
            "TV_TEST_USER_PIN": USER_PIN,
        })
        self.env.pop("TVLINK_PKCS11_MODULE", None)

    def util(self, *arguments):
        return run([UTIL] + list(arguments), env=self.env)

    def client_token(self, slot, name=CLIENT_NAME, max_retries=10):
        """A token with a GOST R 34.10-2012 key pair made on it and the test CA's certificate
        for its public key; returns (serial, certificate file)."""
        self.util("create", "--slot", str(slot), "--so-pin-env", "TV_TEST_SO_PIN",
                  "--pin-env", "TV_TEST_USER_PIN", "--label", "client %d" % slot,
                  "--max-retries", str(max_retries))
        serial = re.search(r"slot %d: \"[^\"]*\" serial (\S+)" % slot,
                           self.util("list")).group(1)
        own = os.path.join(self.work, "self-%d.pem" % slot)
        self.util("gen-gost", "--slot", str(slot), "--pin-env", "TV_TEST_USER_PIN",
                  "--type", "2012-256", "--id", "c1", "--cert", "self %d" % slot,
                  "--cert-out", own)
        pub = os.path.join(self.work, "client-%d.pub" % slot)
        template = os.path.join(self.work, "client-%d.tmpl" % slot)
        issued = os.path.join(self.work, "client-%d.pem" % slot)
        run(["certtool", "--pubkey-info", "--no-text", "--infile", own, "--outfile", pub])
        with open(template, "w") as t:
            t.write('cn = "%s"\nexpiration_days = 30\ntls_www_client\nsigning_key\n' % name)
        run(["certtool", "--generate-certificate", "--no-text", "--load-pubkey", pub,
             "--load-ca-certificate", os.path.join(self.pki, "ca.crt"),
             "--load-ca-privkey", os.path.join(self.pki, "ca.key"), "--template", template,
             "--outfile", issued])
        run(["pkcs11-tool", "--module", MODULE, "--slot", str(slot), "--login", "--pin", USER_PIN,
             "--delete-object", "--type", "cert", "--id", "c1"], env=self.env)
        self.util("import-cert", "--slot", str(slot), "--pin-env", "TV_TEST_USER_PIN",
                  "--file", issued, "--id", "c1")
        return serial, issued

    def start_site(self, port, page, log):
        """gnutls-serv serving `page` over GOST TLS 1.2 and requiring a client certificate of
        the test CA (binds 0.0.0.0: run inside a network namespace of its own)."""
        page_file = os.path.join(self.work, "page-%d.html" % port)
        with open(page_file, "w") as p:
            p.write(page)
        server = subprocess.Popen(
            ["gnutls-serv", "--port", str(port), "--http", "--httpdata", page_file,
             "--require-client-cert", "--verify-client-cert",
             "--x509cafile", os.path.join(self.pki, "ca.crt"),
             "--x509certfile", os.path.join(self.pki, "srv-gost12-256.crt"),
             "--x509keyfile", os.path.join(self.pki, "srv-gost12-256.key"),
             "--priority", "NORMAL:-VERS-TLS1.3:+GOST-ALL"],
            stdout=log, stderr=subprocess.STDOUT)
        wait_listening(port)
        return server


    def serve_page_for(self, test, page):
        """start_site on a free port, its output in gnutls-serv.log, stopped when `test` ends;
        the port."""
        port = free_port()
        log = open(os.path.join(self.work, "gnutls-serv.log"), "wb")
        test.addCleanup(log.close)
        server = self.start_site(port, page, log)
        test.addCleanup(server.wait)
        test.addCleanup(server.kill)
        return port


def curl_through(proxy_port, secret, url, timeout=30):
    """(status, body, location) of a GET of `url` through the local proxy."""
    command = ["curl", "-s", "-S", "--max-time", str(timeout), "-x",
               "http://127.0.0.1:%d" % proxy_port, "-D", "-", "-o", "/dev/stderr", url]
    if secret is not None:
        command[1:1] = ["-H", "X-Tvlink-Proxy-Auth: " + secret]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    head = done.stdout.decode(errors="replace")
    status = re.match(r"HTTP/1\.[01] (\d+)", head)
    location = re.search(r"^Location: (\S+)", head, re.M)
    return (int(status.group(1)) if status else 0, done.stderr.decode(errors="replace"),
            location.group(1) if location else None)


def frame(body):
    """One native-messaging frame: the body's length, little-endian, then the body."""
    return struct.pack("<I", len(body)) + body


class Host:
    """One run of tvlink (or of another native-messaging host), spoken to frame by frame.

    `handshake`: True sends PEER_HANDSHAKE, a dict sends that message, False sends nothing."""

    def __init__(self, program, work, env=None, args=("chrome-extension://test/",),
                 handshake=True):
        self.stderr_path = os.path.join(work, "tvlink-stderr-%d-%d" % (os.getpid(),
                                                                      time.monotonic_ns()))
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([program] + list(args), stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=err, env=env)
        self.inbox = {0: [], 1: []}
        self.others = []
        self.first_frame = self.read_raw()
        if handshake and self.first_frame is not None:
            self.send(PEER_HANDSHAKE if handshake is True else handshake)

    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, message):
        self.send_raw(frame(json.dumps(message, separators=(",", ":")).encode()))

    def read_raw(self):
        header = self.proc.stdout.read(4)
        if len(header) < 4:
            return None
        (size,) = struct.unpack("<I", header)
        body = self.proc.stdout.read(size)
        assert len(body) == size
        return body

    def read(self):
        body = self.read_raw()
        return None if body is None else json.loads(body)

    def read_data(self, channel):
        while not self.inbox[channel]:
            message = self.read()
            if message is None:
                raise EOFError("tvlink's output ended")
            if message.get("type") == 2:
                self.inbox[message["channel"]].append(message["payload"])
            else:
                self.others.append(message)
        return self.inbox[channel].pop(0)

    def stderr(self):
        with open(self.stderr_path, "rb") as err:
            return err.read().decode(errors="replace")

    def threads(self):
        with open("/proc/%d/status" % self.proc.pid) as status:
            for line in status:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
        return 0

    def wait_for_fewer_threads(self, count):
        """Waits until a service task has ended: the host runs fewer than `count` threads."""
        while self.threads() >= count:
            time.sleep(0.01)

    def close_input(self):
        if not self.proc.stdin.closed:
            self.proc.stdin.close()

    def finish(self, timeout=60):
        """Reads the rest of the output and waits for the end: (messages, exit code, stderr)."""
        rest = []
        while True:
            message = self.read()
            if message is None:
                break
            rest.append(message)
        rc = self.proc.wait(timeout=timeout)
        self.proc.stdout.close()
        self.close_input()
        return rest, rc, self.stderr()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            if not stream.closed:
                try:
                    stream.close()
                except BrokenPipeError:
                    pass


class Channel:
    """A Thrift client whose messages travel as data messages of one channel."""

    def __init__(self, host, number, client_class):
        self.host, self.number, self.client_class = host, number, client_class

    def send(self, method, *args):
        buffer = TTransport.TMemoryBuffer()
        client = self.client_class(TJSONProtocol.TJSONProtocol(buffer))
        getattr(client, "send_" + method)(*args)
        self.send_payload(json.loads(buffer.getvalue()))

    def send_payload(self, payload):
        self.host.send({"type": 2, "channel": self.number, "payload": payload})

    def receive(self, method):
        payload = self.host.read_data(self.number)
        buffer = TTransport.TMemoryBuffer(json.dumps(payload, separators=(",", ":")).encode())
        client = self.client_class(TJSONProtocol.TJSONProtocol(buffer))
        return getattr(client, "recv_" + method)()

    def call(self, method, *args):
        self.send(method, *args)
        return self.receive(method)


def api(host):
    return Channel(host, 0, ApiService.Client)


def events(host):
    return Channel(host, 1, EventService.Client)
