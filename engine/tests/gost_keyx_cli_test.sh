#!/bin/sh
# GOST key transport and key agreement through the stock openssl command with tvengine.so:
# pkeyutl -encrypt/-decrypt and -derive round trips on our keys and on certtool's, and CMS
# enveloped data to certtool's GOST certificates with the engine's content ciphers.
# usage: gost_keyx_cli_test.sh <tvengine.so>
set -eu
. "$(dirname "$0")/engine_test_lib.sh"
# The engine comes first: the commands look their cipher options up as they read them.
ossl() {
    cmd=$1
    shift
    openssl "$cmd" -engine "$ENGINE" "$@" 2>"$W/err" >/dev/null || { cat "$W/err"; return 1; }
}
hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }
umask 077

head -c 32 /dev/urandom >"$W/cek"

# Keys: ours from genpkey, certtool's in PKCS#8.
for spec in gost2001:A gost2012_256:A gost2012_256:B gost2012_512:A gost2012_512:C; do
    k="$W/$(echo "$spec" | tr : -)"
    ossl genpkey -algorithm "${spec%%:*}" -pkeyopt "paramset:${spec#*:}" -out "$k.key" || fail "$spec: genpkey"
done
for type in gost01 gost12-256 gost12-512; do
    certtool --generate-privkey --key-type="$type" --outfile "$W/certtool-$type.key" 2>/dev/null
done

for k in "$W"/*.key; do
    name=$(basename "$k" .key)
    ossl pkey -in "$k" -pubout -out "$W/$name.pub" || fail "$name: pubout"
    ciphers=default
    case "$name" in *2001*|*gost01*) ;; *) ciphers="default magma kuznyechik" ;; esac
    for cipher in $ciphers; do
        opt=""
        [ "$cipher" = default ] || opt="-pkeyopt cipher:$cipher"
        # shellcheck disable=SC2086
        ossl pkeyutl -encrypt -pubin -inkey "$W/$name.pub" $opt -in "$W/cek" -out "$W/ct1" \
            || fail "$name $cipher: encrypt"
        # shellcheck disable=SC2086
        ossl pkeyutl -encrypt -pubin -inkey "$W/$name.pub" $opt -in "$W/cek" -out "$W/ct2" \
            || fail "$name $cipher: second encrypt"
        cmp -s "$W/ct1" "$W/ct2" && fail "$name $cipher: two transports of one key are equal"
        for ct in ct1 ct2; do
            # shellcheck disable=SC2086
            ossl pkeyutl -decrypt -inkey "$k" $opt -in "$W/$ct" -out "$W/pt" || fail "$name $cipher: decrypt"
            cmp -s "$W/cek" "$W/pt" || fail "$name $cipher: decrypted key differs"
        done
    done
done

# Key agreement: both sides derive the same VKO (32 bytes) and KEG (64 bytes, cipher magma) key.
ukm8=$(random_hex 8)
ukm32=$(random_hex 32)
ossl genpkey -algorithm gost2012_512 -pkeyopt paramset:A -out "$W/second-512.key" || fail "second key"
certtool --generate-privkey --key-type=gost12-256 --outfile "$W/second-256.key" 2>/dev/null
for k in second-512 second-256; do
    ossl pkey -in "$W/$k.key" -pubout -out "$W/$k.pub" || fail "$k: pubout"
done
for pair in gost2012_512-A:second-512 certtool-gost12-256:second-256; do
    a=${pair%%:*}
    b=${pair#*:}
    for mode in vko keg; do
        ukm=$ukm8 opt="" size=32
        [ $mode = keg ] && ukm=$ukm32 opt="-pkeyopt cipher:magma" size=64
        # shellcheck disable=SC2086
        ossl pkeyutl -derive -inkey "$W/$a.key" -peerkey "$W/$b.pub" -pkeyopt "ukmhex:$ukm" $opt \
            -out "$W/ab" || fail "$pair $mode: derive"
        # shellcheck disable=SC2086
        ossl pkeyutl -derive -inkey "$W/$b.key" -peerkey "$W/$a.pub" -pkeyopt "ukmhex:$ukm" $opt \
            -out "$W/ba" || fail "$pair $mode: derive back"
        [ "$(wc -c <"$W/ab")" -eq $size ] || fail "$pair $mode: $(wc -c <"$W/ab") bytes"
        [ "$(hex "$W/ab")" = "$(hex "$W/ba")" ] || fail "$pair $mode: the sides disagree"
    done
done

# CMS enveloped data to certtool's certificates, opened with certtool's keys. The content
# ciphers are the engine's.
printf 'cn = recipient\nexpiration_days = 30\nencryption_key\nsigning_key\n' >"$W/t.tmpl"
head -c 3000 /dev/urandom >"$W/msg"
for type in gost01 gost12-256 gost12-512; do
    certtool --generate-self-signed --load-privkey "$W/certtool-$type.key" --template "$W/t.tmpl" \
        --outfile "$W/$type.crt" 2>/dev/null
    ciphers=gost89
    [ "$type" = gost01 ] || ciphers="gost89 kuznyechik-ctr-acpkm magma-ctr-acpkm"
    for cipher in $ciphers; do
        ossl cms -encrypt -binary "-$cipher" -in "$W/msg" -out "$W/env.der" -outform DER "$W/$type.crt" \
            || fail "$type $cipher: cms -encrypt"
        ossl cms -decrypt -binary -inform DER -in "$W/env.der" -inkey "$W/certtool-$type.key" \
            -recip "$W/$type.crt" -out "$W/msg.out" || fail "$type $cipher: cms -decrypt"
        cmp -s "$W/msg" "$W/msg.out" || fail "$type $cipher: content differs"
    done
done
echo "tvengine GOST key transport with openssl and certtool: ok"
