"""GOST certificates of every parameter set, made by softtoken-util and by GnuTLS's certtool, with
their key parameters as made and with the digest parameter set added or taken out: both engines
read the key of each through stock openssl (a 2001 key without a digest set is refused, as RFC
4491 and GnuTLS have it) and write it back in the form the profile gives the set, which is the
form softtoken-util writes, and which certtool verifies.

usage: gost_certificates_test.py TVENGINE TVGOST SOFTTOKEN_UTIL
"""
import base64
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
import unittest_main  # noqa: E402

TVENGINE, TVGOST, UTIL = sys.argv[1:4]
del sys.argv[1:]

ALGORITHMS = {"2001": "1.2.643.2.2.19", "2012-256": "1.2.643.7.1.1.1.1",
              "2012-512": "1.2.643.7.1.1.1.2"}
DIGESTS = {"2001": "1.2.643.2.2.30.1", "2012-256": "1.2.643.7.1.1.2.2",
           "2012-512": "1.2.643.7.1.1.2.3"}
CRYPTOPRO = ["1.2.643.2.2.35.1", "1.2.643.2.2.35.2", "1.2.643.2.2.35.3", "1.2.643.2.2.36.0",
             "1.2.643.2.2.36.1"]
TC26_256 = ["1.2.643.7.1.2.1.1.%d" % n for n in (1, 2, 3, 4)]
TC26_512 = ["1.2.643.7.1.2.1.2.%d" % n for n in (1, 2, 3)]
# Every set a key of each type may lie on: 2001 keys on the TC26 256-bit sets B to D too, which
# repeat the CryptoPro curves.
SETS = {"2001": CRYPTOPRO + TC26_256[1:], "2012-256": CRYPTOPRO + TC26_256, "2012-512": TC26_512}
# The sets certtool knows (and can make keys on).
GNUTLS_SETS = {"1.2.643.2.2.35.1", "1.2.643.2.2.36.0", "1.2.643.7.1.2.1.1.2", "1.2.643.7.1.2.1.2.1"}


def profile_has_digest(kind, paramset):
    return kind == "2001" or (kind == "2012-256" and paramset in CRYPTOPRO)


# DER: just enough to take a certificate apart and put it together with other key parameters.
def read_tlv(der, at):
    tag, length, start = der[at], der[at + 1], at + 2
    if length & 0x80:
        count = length & 0x7F
        length, start = int.from_bytes(der[start:start + count], "big"), start + count
    return tag, start, start + length


def children(der):
    out, at = [], 0
    while at < len(der):
        _, start, end = read_tlv(der, at)
        out.append(der[at:end])
        at = end
    return out


def body(element):
    _, start, end = read_tlv(element, 0)
    return element[start:end]


def tlv(tag, content):
    n = len(content)
    length = bytes([n]) if n < 128 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + n.to_bytes(
        (n.bit_length() + 7) // 8, "big")
    return bytes([tag]) + length + content


def oid_der(text):
    parts = [int(p) for p in text.split(".")]
    out = bytes([40 * parts[0] + parts[1]])
    for value in parts[2:]:
        chunk = [value & 0x7F]
        value >>= 7
        while value:
            chunk.append(0x80 | (value & 0x7F))
            value >>= 7
        out += bytes(reversed(chunk))
    return tlv(0x06, out)


def spki_of(cert):
    tbs = children(body(cert))[0]
    return next(e for e in children(body(tbs)) if body(e)[:1] == b"\x30" and
                children(body(e))[-1][:1] == b"\x03")


def with_key_params(cert, params):
    """The certificate with its key's parameters (a list of OID elements) replaced; the signature
    no longer fits, which reading the key does not look at."""
    parts = children(body(cert))
    tbs_fields = children(body(parts[0]))
    index = tbs_fields.index(spki_of(cert))
    algorithm, bits = children(body(tbs_fields[index]))
    algorithm = tlv(0x30, children(body(algorithm))[0] + tlv(0x30, b"".join(params)))
    tbs_fields[index] = tlv(0x30, algorithm + bits)
    return tlv(0x30, tlv(0x30, b"".join(tbs_fields)) + b"".join(parts[1:]))


def key_params(cert):
    algorithm = children(body(spki_of(cert)))[0]
    return children(body(children(body(algorithm))[1]))


class GostCertificatesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(dir=os.environ.get("TV_TEST_TMP"))
        # A test token's PIN takes few KDF rounds: twenty keys are made under it.
        cls.env = dict(os.environ, TV_SOFTTOKEN_DIR=os.path.join(cls.work.name, "tokens"),
                       TV_SOFTTOKEN_KDF_ITERATIONS="1000", OPENSSL_CONF="/dev/null")
        cls.util("create", "--slot", "0", "--so-pin", "87654321", "--pin", "12345678")
        cls.made = []  # (maker, kind, set, DER)
        for kind_number, (kind, sets) in enumerate(SETS.items()):
            for number, paramset in enumerate(sets):
                pem = cls.path("%s-%d.pem" % (kind, number))
                cls.util("gen-gost", "--slot", "0", "--pin", "12345678", "--type", kind,
                         "--paramset", paramset, "--id", "%02x%02x" % (kind_number, number),
                         "--cert", "Soft %s %s" % (kind, paramset), "--cert-out", pem)
                cls.made.append(("softtoken-util", kind, paramset, cls.der(pem)))
        template = cls.path("template")
        with open(template, "w") as out:
            out.write("cn = peer\nexpiration_days = 30\n")
        for kind, key_type, curve, paramset in [
                ("2001", "gost01", None, CRYPTOPRO[0]), ("2001", "gost01", "CryptoPro-XchA", CRYPTOPRO[3]),
                ("2012-256", "gost12-256", None, CRYPTOPRO[0]),
                ("2012-256", "gost12-256", "TC26-256-B", TC26_256[1]),
                ("2012-512", "gost12-512", None, TC26_512[0])]:
            key, pem = cls.path("gnutls.key"), cls.path("gnutls-%s-%s.pem" % (kind, paramset))
            subprocess.run(["certtool", "--generate-privkey", "--key-type", key_type, "--outfile", key]
                           + (["--curve", curve] if curve else []), check=True, capture_output=True)
            subprocess.run(["certtool", "--generate-self-signed", "--load-privkey", key,
                            "--template", template, "--outfile", pem], check=True, capture_output=True)
            cls.made.append(("certtool", kind, paramset, cls.der(pem)))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    @classmethod
    def util(cls, *args):
        subprocess.run([UTIL] + list(args), env=cls.env, check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.work.name, name)

    @classmethod
    def der(cls, pem):
        with open(pem) as text:
            lines = text.read().split("-----")[2]
        return base64.b64decode("".join(lines.split()))

    def openssl(self, *args):
        return subprocess.run(["openssl"] + list(args), capture_output=True, env=self.env,
                              timeout=120)

    def read_keys(self, engine, certs):
        """The X coordinate of each certificate's key as the engine prints it (one openssl run
        over all of them), or None where it refuses the key."""
        path = self.path("bundle.pem")
        with open(path, "w") as out:
            for cert in certs:
                out.write("-----BEGIN CERTIFICATE-----\n%s-----END CERTIFICATE-----\n"
                          % base64.encodebytes(cert).decode())
        done = self.openssl("storeutl", "-engine", engine, "-noout", "-text", "-certs", path)
        blocks = re.split(r"^\d+: Certificate$", done.stdout.decode(), flags=re.M)[1:]
        self.assertEqual(len(blocks), len(certs), done.stderr.decode(errors="replace"))
        # (The engines print X with and without a leading zero digit.)
        return [int(m.group(1), 16) if "Parameter set: " in block and m else None
                for block, m in ((b, re.search(r"^ *X:([0-9A-F]+)$", b, re.M)) for b in blocks)]

    def test_both_engines_read_every_form(self):
        forms = {"as made": [], "with a digest set": [], "without a digest set": []}
        for _, kind, _, cert in self.made:
            params = key_params(cert)
            with_digest = params if len(params) > 1 else params + [oid_der(DIGESTS[kind])]
            forms["as made"].append(cert)
            forms["with a digest set"].append(with_key_params(cert, with_digest))
            forms["without a digest set"].append(with_key_params(cert, params[:1]))
        read = {(form, engine): self.read_keys(engine, certs)
                for form, certs in forms.items() for engine in (TVENGINE, TVGOST)}
        for index, (maker, kind, paramset, _) in enumerate(self.made):
            xs = set()
            for (form, engine), keys in read.items():
                with self.subTest(maker=maker, kind=kind, paramset=paramset, form=form,
                                  engine=os.path.basename(engine)):
                    if kind == "2001" and form == "without a digest set":
                        self.assertIsNone(keys[index])
                    else:
                        self.assertIsNotNone(keys[index])
                        xs.add(keys[index])
            self.assertEqual(len(xs), 1, (maker, kind, paramset))

    def test_keys_are_written_in_the_profiles_form(self):
        # softtoken-util's certificates, and each branch of the profile through both engines.
        written = {}
        for maker, kind, paramset, cert in self.made:
            profile = [oid_der(paramset)] + ([oid_der(DIGESTS[kind])]
                                             if profile_has_digest(kind, paramset) else [])
            if maker == "softtoken-util":
                self.assertEqual(key_params(cert), profile, (kind, paramset))
            branch = (kind, paramset in CRYPTOPRO, paramset == TC26_256[0])
            if maker != "softtoken-util" or branch in written:
                continue
            written[branch] = True
            path = self.path("one.der")
            with open(path, "wb") as out:
                out.write(cert)
            for engine in (TVENGINE, TVGOST):
                with self.subTest(kind=kind, paramset=paramset, engine=os.path.basename(engine)):
                    done = self.openssl("x509", "-engine", engine, "-inform", "DER", "-in", path,
                                        "-noout", "-pubkey")
                    self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
                    key = self.der_text(done.stdout.decode())
                    algorithm = children(body(children(body(key))[0]))
                    self.assertEqual(algorithm[0], oid_der(ALGORITHMS[kind]))
                    self.assertEqual(children(body(algorithm[1])), profile)
                    self.assertEqual(key, spki_of(cert))

    def test_certtool_verifies_the_certificates_of_its_sets(self):
        # GnuTLS takes no GOST R 34.10-2001 signature as trusted, whatever the certificate.
        for maker, kind, paramset, cert in self.made:
            if maker != "softtoken-util" or kind == "2001" or paramset not in GNUTLS_SETS:
                continue
            with self.subTest(kind=kind, paramset=paramset):
                pem = self.path("verify.pem")
                with open(pem, "w") as out:
                    out.write("-----BEGIN CERTIFICATE-----\n%s-----END CERTIFICATE-----\n"
                              % base64.encodebytes(cert).decode())
                done = subprocess.run(["certtool", "--verify", "--verify-profile", "low",
                                       "--load-ca-certificate", pem, "--infile", pem],
                                      capture_output=True)
                self.assertIn(b"Chain verification output: Verified", done.stdout)

    @staticmethod
    def der_text(pem):
        return base64.b64decode("".join(pem.split("-----")[2].split()))


if __name__ == "__main__":
    sys.exit(unittest_main.run())
