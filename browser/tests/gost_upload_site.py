"""A GOST TLS 1.2 site that takes uploads, for the tvlink browser test: Python's ssl over the
system's OpenSSL with tvengine loaded by an OpenSSL configuration (OPENSSL_CONF, set by the
caller), the test PKI's GOST R 34.10-2012 server certificate, a client certificate of the test CA
required. It answers every request on kept connections: PUT and POST with "length=N" for the body
received (Content-Length or chunked, after a 100 Continue when the request expects one), anything
else with a short page. Each request read goes to the log file as one JSON line: the connection's
number, method, path, whether it carried "Expect: 100-continue", the body's length and whether the
body came whole.

usage: gost_upload_site.py <certificate> <key> <CA certificate> <log file>
Prints the port it listens on (127.0.0.1) and serves until it is killed.
"""
import http.server
import itertools
import json
import ssl
import sys
import threading

CERT, KEY, CA, LOG = sys.argv[1:5]
SUITES = ("IANA-GOST2012-GOST8912-GOST8912:LEGACY-GOST2012-GOST8912-GOST8912:"
          "GOST2001-GOST89-GOST89:@SECLEVEL=0")

connections = itertools.count(1)
log_lock = threading.Lock()


def record(entry):
    with log_lock, open(LOG, "a") as log:
        log.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.number = next(connections)

    def read_body(self):
        """The body's length and whether it came whole."""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            length = 0
            while True:
                line = self.rfile.readline(65537)
                if not line.endswith(b"\r\n"):
                    return length, False
                size = int(line.split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b""):
                        pass  # trailer fields
                    return length, True
                data = self.rfile.read(size + 2)
                length += min(len(data), size)
                if len(data) != size + 2:
                    return length, False
        wanted = int(self.headers.get("Content-Length", "0"))
        length = 0
        while length < wanted:
            data = self.rfile.read(min(65536, wanted - length))
            if not data:
                return length, False
            length += len(data)
        return length, True

    def upload(self):
        length, whole = self.read_body()
        record({"connection": self.number, "method": self.command, "path": self.path,
                "expect": self.headers.get("Expect", "").lower() == "100-continue",
                "length": length, "whole": whole})
        if not whole:
            self.close_connection = True
            return
        self.answer("length=%d" % length)

    do_PUT = upload
    do_POST = upload

    def do_GET(self):
        record({"connection": self.number, "method": "GET", "path": self.path,
                "expect": False, "length": 0, "whole": True})
        self.answer("<html>GOST upload site</html>\n")

    def answer(self, text):
        data = text.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(CERT, KEY)
    context.load_verify_locations(CA)
    context.verify_mode = ssl.CERT_REQUIRED
    context.set_ciphers(SUITES)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    # The handshake runs on each connection's own thread, at its first read.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    print(server.server_port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
