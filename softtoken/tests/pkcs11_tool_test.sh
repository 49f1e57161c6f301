#!/bin/sh
# OpenSC's pkcs11-tool as an outside client of the software token, on a fresh token and on a token
# of the earlier form, re-stored at its first login; NSS's certutil listing their certificates.
# usage: pkcs11_tool_test.sh <module.so> <softtoken-util>
set -eu
MODULE=$1
UTIL=$2
TMP_PREFIX=p11tool
. "$(dirname "$0")/token_script_env.sh"

"$UTIL" create --slot 0 --label "Tool test" --so-pin 87654321 --pin 12345678 >/dev/null

# What the done-when line asks: the token, its maker and the GOST mechanisms.
$P -L -M -O >"$W/info" 2>&1 || fail "-L -M -O"
grep -q 'token manufacturer : Morvik Co\.' "$W/info" || fail "manufacturer"
grep -q 'token label        : Tool test' "$W/info" || fail "label"
for mech in GOSTR3410-KEY-PAIR-GEN GOSTR3410, GOSTR3410-DERIVE GOSTR3411 GOST28147, GOST28147-KEY-WRAP \
            GOSTR3410_512, GOSTR3410-12-DERIVE GOSTR3411-12-256 GOSTR3411-12-512; do
    grep -q -- "$mech" "$W/info" || fail "mechanism $mech missing"
done

# Key pairs, signatures and their verification.
$P --login --pin 12345678 --keypairgen --key-type rsa:2048 --id 01 --label rsa >/dev/null 2>&1 || fail "rsa keygen"
$P --login --pin 12345678 --keypairgen --key-type EC:prime256v1 --id 02 --label ec >/dev/null 2>&1 || fail "ec keygen"
printf 'data to sign\n' >"$W/data"
for case in "01 SHA256-RSA-PKCS" "01 SHA256-RSA-PKCS-PSS" "02 ECDSA-SHA256"; do
    set -- $case
    $P --login --pin 12345678 --sign --id "$1" -m "$2" -i "$W/data" -o "$W/sig" >/dev/null 2>&1 || fail "sign $2"
    $P --verify --id "$1" -m "$2" -i "$W/data" --signature-file "$W/sig" 2>&1 | grep -q 'Signature is valid' \
        || fail "verify $2"
done
# The public key read from the token verifies the RSA signature in OpenSSL too.
$P --read-object --type pubkey --id 01 -o "$W/pub.der" >/dev/null 2>&1 || fail "read pubkey"
$P --login --pin 12345678 --sign --id 01 -m SHA256-RSA-PKCS -i "$W/data" -o "$W/sig" >/dev/null 2>&1
openssl dgst -sha256 -keyform DER -verify "$W/pub.der" -signature "$W/sig" "$W/data" | grep -q 'Verified OK' \
    || fail "openssl verify"
# A public key written back to the token has its size, as a generated one does.
$P --login --pin 12345678 --write-object "$W/pub.der" --type pubkey --id 05 --label imported-pub >/dev/null 2>&1 \
    || fail "write pubkey"
$P -O --type pubkey 2>/dev/null | grep -B1 'label: *imported-pub' | grep -q 'RSA 2048 bits' \
    || fail "imported public key without its size"

# Certificates and data objects written and read back unchanged.
openssl req -x509 -key "$(dirname "$0")/../../tests/support/data/rsa2048-1.pem" -subj /CN=tool -days 2 -outform DER -out "$W/cert.der" 2>/dev/null
$P --login --pin 12345678 --write-object "$W/cert.der" --type cert --id 03 --label cert >/dev/null 2>&1 || fail "write cert"
$P --read-object --type cert --id 03 -o "$W/cert.back" >/dev/null 2>&1 || fail "read cert"
cmp -s "$W/cert.der" "$W/cert.back" || fail "certificate changed"
head -c 3000 /dev/urandom >"$W/blob"
$P --login --pin 12345678 --write-object "$W/blob" --type data --label blob --application-label "Tavinel Plugin" --private \
    >/dev/null 2>&1 || fail "write data"
$P --read-object --type data --label blob -o "$W/blob.back" >/dev/null 2>&1 && fail "private data read without login"
$P --login --pin 12345678 --read-object --type data --label blob -o "$W/blob.back" >/dev/null 2>&1 || fail "read data"
cmp -s "$W/blob" "$W/blob.back" || fail "data changed"

# PIN changes: the user changes the PIN, the SO sets it again.
$P --login --pin 12345678 --change-pin --new-pin 11112222 >/dev/null 2>&1 || fail "change pin"
$P --login --pin 12345678 -O >/dev/null 2>&1 && fail "old PIN still works"
$P --login --login-type so --so-pin 87654321 --init-pin --new-pin 33334444 >/dev/null 2>&1 || fail "init pin"
$P --login --pin 33334444 -O >/dev/null 2>&1 || fail "PIN set by SO"

# pkcs11-tool's own self-test over the keys made above.
$P --login --pin 33334444 --test >"$W/test" 2>&1 || { cat "$W/test"; fail "--test"; }
grep -q 'No errors' "$W/test" || { cat "$W/test"; fail "--test reported errors"; }

# The earlier token's first login re-stores it; the self-test then runs over its re-stored keys.
cp -r "$(dirname "$0")/data/legacy-token" "$TV_SOFTTOKEN_DIR/slot-1"
$P --slot 1 --login --pin 12345678 -O >/dev/null 2>&1 || fail "login to the earlier token"
grep -q '"hash"' "$TV_SOFTTOKEN_DIR/slot-1/token.json" && fail "earlier token not re-stored"
# Its RSA public key has its size, which the earlier form did not keep.
$P --slot 1 -O --type pubkey 2>"$W/err" | grep -B1 'label: *old-rsa' | grep -q 'RSA 1024 bits' \
    || fail "re-stored RSA public key without its size"
grep -q -i 'warning' "$W/err" && { cat "$W/err"; fail "attribute warnings on the re-stored token"; }
$P --slot 1 --login --pin 12345678 --test >"$W/test" 2>&1 || { cat "$W/test"; fail "--test on the re-stored token"; }
grep -q 'No errors' "$W/test" || { cat "$W/test"; fail "--test reported errors on the re-stored token"; }

# NSS lists the certificates of both tokens: the written one and the earlier token's, whose object
# the earlier form kept without its issuer and serial number (NSS finds certificates by them).
# A module built with AddressSanitizer needs its runtime in NSS's programs too.
nss_env=""
if nm -D --undefined-only "$MODULE" | grep -q __asan_init; then
    nss_env="LD_PRELOAD=$(clang -print-file-name=libclang_rt.asan-$(uname -m).so):$(gcc -print-file-name=libstdc++.so.6) ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"
fi
mkdir "$W/nss"
modutil -create -dbdir "sql:$W/nss" -force >/dev/null 2>&1 || fail "modutil -create"
env $nss_env modutil -add softtoken -libfile "$MODULE" -dbdir "sql:$W/nss" -force </dev/null >/dev/null 2>&1 \
    || fail "modutil -add"
env $nss_env certutil -L -d "sql:$W/nss" -h all >"$W/nss-list" 2>&1 || { cat "$W/nss-list"; fail "certutil -L"; }
for nickname in "Tool test:cert" "Earlier token:old-gost"; do
    grep -q "^$nickname " "$W/nss-list" || { cat "$W/nss-list"; fail "NSS does not list $nickname"; }
done
echo "pkcs11-tool checks passed"
