#!/usr/bin/python3
"""A time-stamp authority on 127.0.0.1 for the time-stamp client's tests.

Usage: tsa_server.py WORKDIR. WORKDIR holds tsa.cnf (an "openssl ts" configuration); the server
writes its port to WORKDIR/port and each request's line and header fields to WORKDIR/last-request.
The path picks the answer:
  / or /tsp        "openssl ts -reply" to the query
  /status500       500
  /wrong-type      200, Content-Type "application/timestamp-reply; charset=binary", the reply
  /plain-type      200, Content-Type "text/plain", the reply
  /empty           200 with the right type and no body
  /garbage         200 with the right type and a body that is no reply
  /silent          reads the request and never answers
  /huge            200 announcing 100 MB, sending until the client goes
  /huge-stream     200 without a length, sending up to 100 MB until the client goes
  /absurd          200 announcing 2^63-1 bytes
  /another-query   "openssl ts -reply" to a query of its own (another imprint, no nonce)
The server also accepts absolute targets, as a proxy would receive them, and ends by itself after
ten minutes.
"""
import http.server
import os
import subprocess
import sys
import threading
import time
import urllib.parse

WORKDIR = sys.argv[1]
HUNDRED_MB = 100 * 1024 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        with open(os.path.join(WORKDIR, "last-request"), "w", encoding="latin-1") as out:
            out.write(self.requestline + "\n")
            for name, value in self.headers.items():
                out.write(name + ": " + value + "\n")

    def answer(self, status, content_type, body, length=None):
        self.send_response(status)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def reply_to(self, query):
        stamp = "%d-%d" % (os.getpid(), threading.get_ident())
        query_file = os.path.join(WORKDIR, "q-" + stamp)
        reply_file = os.path.join(WORKDIR, "r-" + stamp)
        with open(query_file, "wb") as out:
            out.write(query)
        subprocess.run(["openssl", "ts", "-reply", "-config", os.path.join(WORKDIR, "tsa.cnf"),
                        "-queryfile", query_file, "-out", reply_file],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        with open(reply_file, "rb") as reply:
            return reply.read()

    def another_query(self):
        return subprocess.run(["openssl", "ts", "-query", "-digest", "00" * 32, "-sha256",
                               "-cert", "-no_nonce"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              check=False).stdout

    def stream(self, total):
        chunk = b"\0" * 65536
        sent = 0
        try:
            while sent < total:
                self.wfile.write(chunk)
                sent += len(chunk)
        except OSError:
            pass
        self.close_connection = True

    def do_POST(self):
        self.record()
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        path = urllib.parse.urlsplit(self.path).path or "/"
        reply_type = "application/timestamp-reply"
        if path in ("/", "/tsp"):
            self.answer(200, reply_type, self.reply_to(query))
        elif path == "/another-query":
            self.answer(200, reply_type, self.reply_to(self.another_query()))
        elif path == "/status500":
            self.answer(500, "text/plain", b"failure")
        elif path == "/wrong-type":
            self.answer(200, reply_type + "; charset=binary", self.reply_to(query))
        elif path == "/plain-type":
            self.answer(200, "text/plain", self.reply_to(query))
        elif path == "/empty":
            self.answer(200, reply_type, b"")
        elif path == "/garbage":
            self.answer(200, reply_type, b"\x30\x03\x02\x01")
        elif path == "/silent":
            time.sleep(20)
            self.close_connection = True
        elif path == "/huge":
            self.send_response(200)
            self.send_header("Content-Type", reply_type)
            self.send_header("Content-Length", str(HUNDRED_MB))
            self.end_headers()
            self.stream(HUNDRED_MB)
        elif path == "/absurd":
            self.answer(200, reply_type, b"\0" * 1024, length=2**63 - 1)
            self.close_connection = True
        elif path == "/huge-stream":
            self.protocol_version = "HTTP/1.0"
            self.send_response(200)
            self.send_header("Content-Type", reply_type)
            self.end_headers()
            self.stream(HUNDRED_MB)
        else:
            self.answer(404, "text/plain", b"")


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    port_file = os.path.join(WORKDIR, "port")
    with open(port_file + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    threading.Timer(600, server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
