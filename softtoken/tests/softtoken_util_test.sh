#!/bin/sh
# softtoken-util: GOST keys with self-signed certificates (checked by GnuTLS's certtool), no second
# key pair under a taken id, PEM import of an RSA key and its certificate (used through
# pkcs11-tool, checked by openssl).
# usage: softtoken_util_test.sh <module.so> <softtoken-util>
set -eu
MODULE=$1
UTIL=$2
TMP_PREFIX=stutil
. "$(dirname "$0")/token_script_env.sh"

"$UTIL" create --slot 4 --label util --so-pin 87654321 --pin 12345678 >/dev/null
"$UTIL" create --slot 4 --so-pin 87654321 >/dev/null 2>&1 && fail "second token in one slot"
[ "$(stat -c %a "$TV_SOFTTOKEN_DIR/slot-4")" = 700 ] || fail "token folder mode"
[ "$(stat -c %a "$TV_SOFTTOKEN_DIR/slot-4/token.json")" = 600 ] || fail "token file mode"
grep -q 12345678 "$TV_SOFTTOKEN_DIR/slot-4/token.json" && fail "PIN stored in the clear"
"$UTIL" gen-gost --slot 4 --pin 00000000 --id 01 >/dev/null 2>&1 && fail "wrong PIN accepted"

for type in 2012-256 2012-512; do
    PIN=12345678 "$UTIL" gen-gost --slot 4 --pin-env PIN --type $type --id "0$(echo $type | cut -c6-)" --label "g$type" \
        --exchange --cert "Soft $type" --cert-out "$W/$type.pem" >/dev/null || fail "gen-gost $type"
    certtool --verify --verify-profile low --load-ca-certificate "$W/$type.pem" --infile "$W/$type.pem" 2>&1 \
        | grep -q 'Chain verification output: Verified' || fail "certtool rejects the $type certificate"
done
# An id that a key pair has already is refused: two would make every lookup by it ambiguous.
"$UTIL" gen-gost --slot 4 --pin 12345678 --id 0256 --label again >/dev/null 2>"$W/err" \
    && fail "a second key pair under a taken id"
grep -q "a key with id 0256 is on the token already" "$W/err" || fail "no reason for a taken id"
$P --login --pin 12345678 -O >"$W/objects" 2>&1
[ "$(grep -c 'Private Key Object' "$W/objects")" = 2 ] || fail "GOST private keys not listed"
[ "$(grep -c 'Certificate Object' "$W/objects")" = 2 ] || fail "certificates not listed"

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$W/rsa.key" -subj /CN=imported -days 2 -out "$W/rsa.pem" 2>/dev/null
"$UTIL" import-key --slot 4 --pin 12345678 --file "$W/rsa.key" --id aa --label imported >/dev/null || fail "import-key"
"$UTIL" import-cert --slot 4 --pin 12345678 --file "$W/rsa.pem" --id aa --label imported >/dev/null || fail "import-cert"
printf 'imported key signs\n' >"$W/data"
$P --login --pin 12345678 --sign --id aa -m SHA256-RSA-PKCS -i "$W/data" -o "$W/sig" >/dev/null 2>&1 || fail "sign"
openssl x509 -in "$W/rsa.pem" -pubkey -noout >"$W/rsa.pub"
openssl dgst -sha256 -verify "$W/rsa.pub" -signature "$W/sig" "$W/data" | grep -q 'Verified OK' || fail "openssl verify"

"$UTIL" list | grep -q 'slot 4: "util"' || fail "list"
echo "softtoken-util checks passed"
