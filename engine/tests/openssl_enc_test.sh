#!/bin/sh
# openssl enc with tvengine.so: every engine cipher but the two with a tag, encrypting and
# decrypting, against libgcrypt's and GnuTLS's results (the cipher oracle), at lengths across
# the 1 KiB meshing and the ACPKM section boundaries.
# usage: openssl_enc_test.sh <tvengine.so> <cipher oracle>
set -eu
ENGINE=$1
ORACLE=$2
mkdir -p "${TV_TEST_TMP:-/tmp}"
W=$(mktemp -d "${TV_TEST_TMP:-/tmp}/engenc.XXXXXX")
trap 'rm -rf "$W"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
hex() { head -c "$1" /dev/urandom | od -An -v -tx1 | tr -d ' \n'; }

head -c 9000 /dev/urandom >"$W/random"
# name:iv-length:block:longest
for row in gost89:8:1:9000 gost89-cnt:8:1:9000 gost89-cnt-12:8:1:9000 gost89-cbc:8:8:1016 \
    gost89-ecb:0:8:1016 gost28147-paramset_z-ecb:0:8:1016 gost28147-paramset_a-cnt:8:1:3000 \
    kuznyechik-ecb:0:16:9000 kuznyechik-cbc:16:16:9000 kuznyechik-ofb:16:1:9000 \
    kuznyechik-cfb:16:1:9000 kuznyechik-ctr:8:1:9000 kuznyechik-ctr-acpkm:8:1:9000 \
    magma-ecb:0:8:9000 magma-cbc:8:8:9000 magma-ofb:8:1:9000 magma-cfb:8:1:9000 \
    magma-ctr:4:1:9000 magma-ctr-acpkm:4:1:9000; do
    name=${row%%:*}
    rest=${row#*:}
    ivlen=${rest%%:*}
    rest=${rest#*:}
    block=${rest%%:*}
    longest=${rest#*:}
    case $name in
        gost28147-paramset_z-ecb) oracle=gost89-ecb ;;
        gost28147-paramset_a-cnt) oracle=gost89-cnt ;;
        *) oracle=$name ;;
    esac
    key=$(hex 32)
    iv=$(hex "$ivlen")
    ivopt=""
    [ "$ivlen" -eq 0 ] || ivopt="-iv $iv"
    for length in 1 17 1023 1025 3001 4097 8200; do
        n=$((length / block * block))
        [ "$n" -gt 0 ] && [ "$n" -le "$longest" ] || continue
        head -c "$n" "$W/random" >"$W/pt"
        # shellcheck disable=SC2086
        openssl enc -engine "$ENGINE" -"$name" -nopad -K "$key" $ivopt -in "$W/pt" -out "$W/ours" \
            >/dev/null 2>"$W/err" || { cat "$W/err"; fail "$name $n: openssl enc"; }
        "$ORACLE" "$oracle" "$key" "$iv" "$W/pt" >"$W/theirs" || fail "$name $n: oracle"
        cmp -s "$W/ours" "$W/theirs" || fail "$name $n: differs from the peers"
        # shellcheck disable=SC2086
        openssl enc -d -engine "$ENGINE" -"$name" -nopad -K "$key" $ivopt -in "$W/ours" \
            -out "$W/back" >/dev/null 2>&1 || fail "$name $n: openssl enc -d"
        cmp -s "$W/back" "$W/pt" || fail "$name $n: decryption"
    done
done
echo "tvengine openssl enc: ok"
