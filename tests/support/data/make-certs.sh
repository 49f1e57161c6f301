#!/usr/bin/env bash
# Regenerates the trust-store test certificates with certtool (GOST) and openssl (RSA).
# Usage: make-certs.sh [out-dir]; keys are thrown away, only the certificates are kept.
# The fixed RSA test keys rsa2048-1.pem .. rsa2048-10.pem (../test_rsa_keys.h) are not remade here;
# they were made once with
#   for n in $(seq 1 10); do openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 \
#       -out rsa2048-$n.pem; done
set -euo pipefail
out="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

template() {  # name cn serial kind
    {
        echo "cn = \"$2\""
        echo "serial = $3"
        echo "expiration_days = 36500"
        case "$4" in
            ca) echo "ca"; echo "cert_signing_key" ;;
            ee) echo "signing_key"; echo "tls_www_client" ;;
        esac
    } > "$1.tmpl"
}
selfsigned() {  # name key-type cn serial kind
    certtool --generate-privkey --key-type="$2" --outfile "$1.key" 2>/dev/null
    template "$1" "$3" "$4" "$5"
    certtool --generate-self-signed --load-privkey "$1.key" --template "$1.tmpl" \
        --outfile "$1.pem" 2>/dev/null
}
signed() {  # name key-type cn serial kind issuer
    certtool --generate-privkey --key-type="$2" --outfile "$1.key" 2>/dev/null
    template "$1" "$3" "$4" "$5"
    certtool --generate-certificate --load-privkey "$1.key" --template "$1.tmpl" \
        --load-ca-certificate "$6.pem" --load-ca-privkey "$6.key" --outfile "$1.pem" 2>/dev/null
}

selfsigned gost-ca gost12-256 "TV Test GOST Root" 0x1001 ca
selfsigned gost512-ca gost12-512 "TV Test GOST-512 Root" 0x1002 ca
selfsigned gost01-ca gost01 "TV Test GOST-2001 Root" 0x1003 ca
signed gost-int gost12-256 "TV Test GOST Intermediate" 0x1004 ca gost-ca
signed gost-ee gost12-256 "TV Test GOST Client" 0x1005 ee gost-ca
selfsigned gost-self-ee gost12-256 "TV Test GOST Self-signed Client" 0x1006 ee
selfsigned rsa-ca rsa "TV Test RSA Root" 0x1007 ca
signed rsa-ee rsa "TV Test RSA Client" 0x1008 ee rsa-ca

for name in gost-ca gost512-ca gost01-ca gost-int gost-ee gost-self-ee rsa-ca rsa-ee; do
    openssl x509 -in "$name.pem" -out "$out/$name.pem"
done

# gost-bad-key: gost-ca with its key's OCTET STRING tag turned into a SEQUENCE, so the public key
# does not decode (the signature no longer matters to the tests that use it).
openssl x509 -in gost-ca.pem -outform DER -out gost-ca.der
/usr/bin/python3 - gost-ca.der bad.der <<'PY'
import sys
der = open(sys.argv[1], 'rb').read()
at = der.find(bytes([0x03, 0x43, 0x00, 0x04, 0x40]))
assert at > 0
open(sys.argv[2], 'wb').write(der[:at + 3] + b'\x30' + der[at + 4:])
PY
openssl x509 -inform DER -in bad.der -out "$out/gost-bad-key.pem"
