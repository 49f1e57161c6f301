#!/bin/sh
# Test GOST PKI made with certtool at test time: one GOST R 34.10-2012-256 CA, and for each key
# type (gost12-256, gost12-512, gost01) a server certificate for localhost / 127.0.0.1 and a
# client certificate, all signed by the CA.
# usage: make-gost-pki.sh <folder>   (created 0700; keys 0600)
# Writes ca.crt, ca.key, srv-<type>.{crt,key}, cli-<type>.{crt,key}.
set -eu
out=$1
mkdir -p "$out"
chmod 700 "$out"
umask 077

key() {  # type, file
    certtool --generate-privkey --key-type="$1" --no-text --outfile "$2" >/dev/null 2>&1 \
        || { echo "certtool cannot make a $1 key" >&2; exit 1; }
}

cat >"$out/ca.tmpl" <<TMPL
cn = "Tavinel Test GOST CA"
expiration_days = 30
ca
cert_signing_key
TMPL
cat >"$out/srv.tmpl" <<TMPL
cn = "localhost"
expiration_days = 30
tls_www_server
signing_key
encryption_key
dns_name = "localhost"
ip_address = "127.0.0.1"
TMPL
cat >"$out/cli.tmpl" <<TMPL
cn = "Tavinel Test Client"
expiration_days = 30
tls_www_client
signing_key
encryption_key
TMPL

key gost12-256 "$out/ca.key"
certtool --generate-self-signed --no-text --load-privkey "$out/ca.key" --template "$out/ca.tmpl" \
    --outfile "$out/ca.crt" >/dev/null 2>&1

for type in gost12-256 gost12-512 gost01; do
    for role in srv cli; do
        key "$type" "$out/$role-$type.key"
        certtool --generate-certificate --no-text --load-privkey "$out/$role-$type.key" \
            --load-ca-certificate "$out/ca.crt" --load-ca-privkey "$out/ca.key" \
            --template "$out/$role.tmpl" --outfile "$out/$role-$type.crt" >/dev/null 2>&1
    done
done
rm -f "$out"/*.tmpl
chmod 600 "$out"/*.key
