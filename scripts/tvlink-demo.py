"""The tvlink part of the demo: starts tvlink as Chromium would, speaks to it as the extension
does (the handshake, then ApiService calls in Thrift JSON frames through Debian's python3-thrift)
and fetches a page from a GOST TLS site through tvlink's proxy, the client key on the software
token.

usage: tvlink-demo.py <tvlink> <generated python folder> <site port>
The PIN comes from DEMO_PIN; the token and trust-store folders from the usual settings.
"""
import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, sys.argv[2])
sys.path.insert(0, os.path.join(ROOT, "tests/support"))

import tvlink_peer as peer  # noqa: E402


def main():
    tvlink, site = sys.argv[1], int(sys.argv[3])
    with tempfile.TemporaryDirectory() as work:
        host = peer.Host(tvlink, work, dict(os.environ))
        try:
            print("tvlink started; its handshake:", host.first_frame.decode())
            api = peer.api(host)
            native = api.call("nativeInfo")
            print("nativeInfo: platform %s, version %s" % (native.platform, native.version))
            tokens = [t.guid for t in api.call("queryTokens")]
            print("queryTokens: %d token(s), the first %s" % (len(tokens), tokens[0]))
            api.call("login", tokens[0], os.environ["DEMO_PIN"])
            print("login: done")
            certs = api.call("queryCerts", '{"tags":[0],"tokenGuids":["%s"]}' % tokens[0])
            print("queryCerts: %d certificate(s) on the token" % len(certs))
            api.call("connect", "localhost", site, certs[0].guid)
            print("connect: localhost:%d now goes over GOST TLS with the token's key" % site)
            proxy = api.call("proxyInfo")
            print("proxyInfo: port %d, a secret of %d characters" % (proxy.port, len(proxy.auth)))
            status, body, _ = peer.curl_through(proxy.port, proxy.auth,
                                                "http://localhost:%d/" % site)
            # openssl s_server -www describes the TLS session it served.
            lines = [line.strip() for line in body.splitlines()]
            shown = [line for line in lines if line.startswith(("Protocol  :", "Cipher    :"))]
            print("curl through the proxy: HTTP %d; the site's page says: %s" %
                  (status, "; ".join(shown) or (lines[0] if lines else "")))
            host.send({"type": 1})
            _, rc, _ = host.finish()
            print("the extension closed the session; tvlink ended with exit code %d" % rc)
        finally:
            host.kill()


if __name__ == "__main__":
    main()
