#!/usr/bin/env bash
# Regenerates the time-stamp fuzz material with the openssl command: a CA and a time-stamp
# authority of the fuzz targets' own (EC P-256, 100 years; keys thrown away), a request of this
# program's form (SHA-256 imprint, policy 1.2.3.4.1, nonce, certificate wanted), a CRL of the CA,
# and responses the authority signed, so that mutations of a seed reach the checks behind a good
# signature: imprint, nonce, policy, TSA name, signer certificate, chain and revocation.
# Usage: make-ts-seeds.sh (writes data/ and the seeds in corpus/ beside this script)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ec ca.key
openssl req -x509 -new -key ca.key -out ca.pem -days 36500 -subj '/CN=TV Fuzz TSA Root' \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
ec tsa.key
openssl req -new -key tsa.key -out tsa.csr -subj '/CN=TV Fuzz TSA'
printf 'extendedKeyUsage=critical,timeStamping\nkeyUsage=critical,digitalSignature\n' > tsa.ext
openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -set_serial 0x2001 -days 36500 \
    -extfile tsa.ext -out tsa.pem 2>/dev/null

# The CA's CRLs: one that revokes nothing, one that revokes the authority.
cat > ca.cnf <<CNF
[ ca ]
default_ca = fuzz
[ fuzz ]
database = $work/index.txt
crlnumber = $work/crlnumber
default_md = sha256
default_crl_days = 36500
CNF
: > index.txt
echo 01 > crlnumber
openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out empty.crl 2>/dev/null
openssl ca -config ca.cnf -revoke tsa.pem -keyfile ca.key -cert ca.pem 2>/dev/null
openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out revoked.crl 2>/dev/null

echo 01 > serial
cat > tsa.cnf <<CNF
[ tsa ]
default_tsa = fuzz
[ fuzz ]
serial = $work/serial
crypto_device = builtin
signer_cert = $work/tsa.pem
certs = $work/ca.pem
signer_key = $work/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
other_policies = 1.2.3.4.5
digests = sha256, sha1, sha3-256
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_alg = sha256
CNF
printf 'fuzz' > data.txt
query() { openssl ts -query -data data.txt "$@" 2>/dev/null; }
query -sha256 -cert -tspolicy 1.2.3.4.1 -out request.tsq
query -sha1 -no_nonce -out other.tsq
reply() {  # request output [options]
    openssl ts -reply -config tsa.cnf -queryfile "$1" -out "$2" "${@:3}" 2>/dev/null
}
reply request.tsq granted-signed.tsr
reply request.tsq granted-chain.tsr -chain ca.pem
reply other.tsq other-request.tsr
query -sha256 -tspolicy 1.2.3.4.1 -out nocert.tsq
reply nocert.tsq granted-nocert-signed.tsr

# Requests that differ from request.tsq in one field only, each answered by the authority: a
# response to one of them is well signed and matches the program's request in everything but
# that field, so a check that stops comparing the field lets it through (the oracle does not).
hex() { xxd -p "$1" | tr -d '\n'; }
swap() {  # request output old-hex new-hex
    local bytes
    bytes="$(hex "$1")"
    [ "${bytes/"$3"/}" != "$bytes" ] || { echo "make-ts-seeds: $3 not in $1" >&2; exit 1; }
    printf '%s' "${bytes/"$3"/"$4"}" | xxd -r -p > "$2"
}
digest="$(openssl dgst -sha256 -r data.txt | cut -d' ' -f1)"
printf 'fuzz, changed' > other.txt
swap request.tsq other-imprint.tsq "$digest" "$(openssl dgst -sha256 -r other.txt | cut -d' ' -f1)"
# The same 32 bytes named as a SHA3-256 digest: only the imprint's algorithm differs.
swap request.tsq other-digest-algorithm.tsq 0609608648016503040201 0609608648016503040208
nonce="$(openssl ts -query -in request.tsq -text 2>/dev/null | sed -n 's/^Nonce: 0x//p' |
    tr 'A-F' 'a-f')"
changed="${nonce%??}$(printf '%02x' $(( 0x${nonce: -2} ^ 1 )))"
swap request.tsq other-nonce.tsq "$nonce" "$changed"
swap request.tsq other-policy.tsq 06042a030401 06042a030405
for field in imprint digest-algorithm nonce policy; do
    reply "other-$field.tsq" "granted-other-$field.tsr"
    openssl ts -reply -in "granted-other-$field.tsr" -text 2>/dev/null |
        grep -q '^Status: Granted' || { echo "make-ts-seeds: other-$field refused" >&2; exit 1; }
done

data="$here/data"
mkdir -p "$data"
openssl x509 -in ca.pem -out "$data/ts-ca.pem"
openssl x509 -in tsa.pem -out "$data/ts-tsa.pem"
cp request.tsq "$data/ts-request.tsq"

# The granted response with the last byte of its signature changed: all else still matches.
{ head -c -1 granted-signed.tsr; tail -c 1 granted-signed.tsr | tr '\000-\377' '\001-\377\000'; } \
    > bad-signature.tsr

responses="$here/corpus/ts-responses"
cp granted-signed.tsr granted-chain.tsr other-request.tsr bad-signature.tsr granted-other-*.tsr \
    "$responses/"

# The page's call to verifyTsResponse, in parts (tests/fuzz/fuzz-sections.h).
calls="$here/corpus/ts-verify-calls"
mkdir -p "$calls"
part() { printf '@%s\n' "$1"; cat "$2"; printf '\n'; }
der() { openssl x509 -in "$1" -outform DER; }
der ca.pem > ca.der
der tsa.pem > tsa.der
openssl crl -in empty.crl -outform DER -out empty.crl.der
openssl crl -in revoked.crl -outform DER -out revoked.crl.der
{ part response granted-signed.tsr; part request request.tsq; part ca ca.der; } > "$calls/granted"
{ part response bad-signature.tsr; part request request.tsq; part ca ca.der; } \
    > "$calls/bad-signature"
{ part response granted-signed.tsr; part request request.tsq; part ca-pem ca.pem
  part crl empty.crl.der; } > "$calls/granted-crl"
{ part response granted-signed.tsr; part request request.tsq; part ca ca.der
  part crl revoked.crl.der; } > "$calls/revoked"
{ part response granted-nocert-signed.tsr; part request nocert.tsq; part cert tsa.der
  part ca ca.der; } > "$calls/signer-from-page"
{ part response granted-chain.tsr; part request other.tsq; part ca ca.der; } > "$calls/other-request"
for field in imprint digest-algorithm nonce policy; do
    { part response "granted-other-$field.tsr"; part request request.tsq; part ca ca.der; } \
        > "$calls/other-$field"
done
