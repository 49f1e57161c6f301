#!/bin/sh
# openssl enc with tvengine.so: every engine cipher but the two with a tag, encrypting and
# decrypting, against libgcrypt's and GnuTLS's results (the cipher oracle), at lengths across
# the 1 KiB meshing and the ACPKM section boundaries; then PKCS#8 with certtool (ASN.1 parameters).
# usage: openssl_enc_test.sh <tvengine.so> <cipher oracle>
set -eu
. "$(dirname "$0")/engine_test_lib.sh"
ORACLE=$2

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
    key=$(random_hex 32)
    iv=$(random_hex "$ivlen")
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

# ASN.1 cipher parameters and the PBE PRF: PKCS#8 with PBES2 and GOST 28147-89 both ways with
# certtool (IV and S-box parameter set in GOST_CIPHER_PARAMS, PBKDF2 with HMAC-Streebog-512).
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$W/rsa.pem" 2>/dev/null
openssl pkey -in "$W/rsa.pem" -pubout -out "$W/rsa.pub"
openssl pkcs8 -engine "$ENGINE" -topk8 -v2 gost89 -in "$W/rsa.pem" -out "$W/ours.p8" \
    -passout pass:test >/dev/null 2>&1 || fail "pkcs8 -v2 gost89"
certtool --key-info --pkcs8 --password test --infile "$W/ours.p8" --outfile "$W/info" \
    >/dev/null 2>&1 || fail "certtool cannot open our PKCS#8"
grep -q "PBES2-GOST28147-89-TC26Z" "$W/info" || fail "PKCS#8 scheme"
openssl pkey -in "$W/info" -pubout 2>/dev/null | cmp -s - "$W/rsa.pub" || fail "certtool's key"
for pc in gost28147-tc26z gost28147-cpa; do
    certtool --to-p8 --load-privkey "$W/rsa.pem" --pkcs-cipher "$pc" --password test \
        --outfile "$W/theirs.p8" >/dev/null 2>&1 || fail "certtool --to-p8 $pc"
    openssl pkcs8 -engine "$ENGINE" -in "$W/theirs.p8" -passin pass:test -out "$W/back.pem" \
        >/dev/null 2>&1 || fail "openssl cannot open certtool's $pc PKCS#8"
    openssl pkey -in "$W/back.pem" -pubout 2>/dev/null | cmp -s - "$W/rsa.pub" || fail "$pc key"
done
echo "tvengine openssl enc: ok"
