#!/bin/sh
# The stock openssl command with tvengine.so: loading by path and by id, and its digests
# against rhash, its MAC digests keyed with -macopt against GnuTLS.
# usage: openssl_cli_test.sh <tvengine.so> <gnutls_mac oracle>
set -eu
. "$(dirname "$0")/engine_test_lib.sh"
ORACLE=$2

openssl engine -t -c "$ENGINE" >"$W/info" 2>&1 || fail "engine -t -c"
grep -q '(tvengine) Tavinel engine' "$W/info" || fail "engine name"
grep -q '\[ available \]' "$W/info" || fail "engine not available"
OPENSSL_ENGINES=$(dirname "$ENGINE") openssl engine -t tvengine 2>&1 | grep -q '\[ available \]' \
    || fail "load by id through OPENSSL_ENGINES"

printf '' >"$W/empty"
printf 'abc' >"$W/abc"
head -c 100000 /dev/urandom >"$W/random"
for f in empty abc random; do
    for pair in md_gost12_256:gost12-256 md_gost12_512:gost12-512 md_gost94:gost94-cryptopro; do
        md=${pair%%:*}
        rh=${pair#*:}
        ours=$(openssl dgst -engine "$ENGINE" -"$md" -r "$W/$f" 2>/dev/null | cut -d' ' -f1)
        theirs=$(rhash --"$rh" --simple "$W/$f" | cut -d' ' -f1)
        [ -n "$ours" ] && [ "$ours" = "$theirs" ] || fail "$md of $f: $ours vs $theirs"
    done
done
mac() {  # name, option, file
    openssl dgst -engine "$ENGINE" -mac "$1" -macopt "$2" "$3" 2>/dev/null | sed -n 's/.*= //p'
}
KEY=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
head -c 3001 "$W/random" >"$W/mesh"
for f in empty abc random mesh; do
    for pair in gost-mac-12:imit magma-mac:magma kuznyechik-mac:kuznyechik; do
        name=${pair%%:*}
        ours=$(mac "$name" "hexkey:$KEY" "$W/$f")
        theirs=$("$ORACLE" "${pair#*:}" "$KEY" "$W/$f")
        [ -n "$ours" ] && [ "$ours" = "$theirs" ] || fail "$name of $f: $ours vs $theirs"
    done
done
# key: takes the 32 key bytes as text; both forms give the same MAC.
RAWKEY=0123456789abcdef0123456789abcdef
HEXRAW=$(printf %s "$RAWKEY" | od -An -v -tx1 | tr -d ' \n')
[ "$(mac magma-mac "key:$RAWKEY" "$W/abc")" = "$("$ORACLE" magma "$HEXRAW" "$W/abc")" ] || fail "key: form"
# The MAC of an empty message is its zero start, with either S-box (libgcrypt's and GnuTLS's answer;
# tvgost's too).
[ "$(mac gost-mac "hexkey:$KEY" "$W/empty")" = 00000000 ] || fail "gost-mac of an empty message"
# gost-mac (CryptoPro-A S-box) differs from the TC26 one and is 4 bytes long.
a=$(mac gost-mac "hexkey:$KEY" "$W/abc")
[ ${#a} -eq 8 ] && [ "$a" != "$(mac gost-mac-12 "hexkey:$KEY" "$W/abc")" ] || fail "gost-mac: $a"
# A key of the wrong size is refused.
openssl dgst -engine "$ENGINE" -mac magma-mac -macopt hexkey:0011 "$W/abc" >/dev/null 2>&1 \
    && fail "short MAC key accepted"
echo "tvengine openssl cli: ok"
