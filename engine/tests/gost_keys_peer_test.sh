#!/bin/sh
# GOST keys and certificates between GnuTLS's certtool and the openssl command with tvengine.so:
# certtool's keys and certificates read and printed by us, our keys read by certtool with the
# same public key, and our self-signed certificates verified by certtool.
# usage: gost_keys_peer_test.sh <tvengine.so>
set -eu
. "$(dirname "$0")/engine_test_lib.sh"
ossl() {
    cmd=$1
    shift
    openssl "$cmd" -engine "$ENGINE" "$@" 2>"$W/err" || { cat "$W/err"; return 1; }
}

# A hexadecimal number in one canonical form: upper case, no separators, no leading zeros.
canon() { tr -d ' \t\n:' | tr 'a-f' 'A-F' | sed 's/^0*//'; }
# X coordinate as certtool prints it (--key-info or --pubkey-info), and as we print it.
certtool_x() { sed -n '/^x:/,/^y:/p' | sed '1d;$d' | canon; }
our_x() { sed -n 's/^ *X://p' | head -n 1 | canon; }
key_id() { sed -n '/Public Key ID:/,/sha256:/s/.*sha256://p' | tr -d ' \t'; }

printf 'cn = peer\nexpiration_days = 30\nca\ncert_signing_key\n' >"$W/ca.tmpl"

# certtool's keys and self-signed certificates, printed through the engine.
for type in gost01 gost12-256 gost12-512; do
    certtool --generate-privkey --key-type="$type" --outfile "$W/$type.key" 2>/dev/null
    certtool --generate-self-signed --load-privkey "$W/$type.key" --template "$W/ca.tmpl" \
        --outfile "$W/$type.crt" 2>/dev/null
    theirs=$(certtool --key-info --infile "$W/$type.key" 2>/dev/null | certtool_x)
    ossl pkey -in "$W/$type.key" -text -noout >"$W/$type.txt" || fail "$type: key not read"
    grep -q '^Private key: ' "$W/$type.txt" && grep -q '^Parameter set: ' "$W/$type.txt" \
        || fail "$type: key text"
    [ -n "$theirs" ] && [ "$(our_x <"$W/$type.txt")" = "$theirs" ] || fail "$type: public key differs"
    ossl x509 -in "$W/$type.crt" -text -noout >"$W/$type.crt.txt" || fail "$type: certificate not read"
    [ "$(our_x <"$W/$type.crt.txt")" = "$theirs" ] || fail "$type: certificate key differs"
done

# Our keys in certtool: the same public key from the private key and from our SubjectPublicKeyInfo.
for spec in gost2001:A gost2012_256:B gost2012_512:A; do
    alg=${spec%%:*}
    set=${spec#*:}
    k="$W/$alg-$set"
    ossl genpkey -algorithm "$alg" -pkeyopt "paramset:$set" -out "$k.key" || fail "$spec: genpkey"
    ossl pkey -in "$k.key" -pubout -out "$k.pub" || fail "$spec: pubout"
    certtool --key-info --infile "$k.key" >"$k.info" 2>&1 || fail "$spec: certtool refuses our key"
    certtool --pubkey-info --infile "$k.pub" >"$k.pubinfo" 2>&1 || fail "$spec: certtool refuses our public key"
    ossl pkey -in "$k.key" -text -noout >"$k.txt"
    [ "$(certtool_x <"$k.info")" = "$(our_x <"$k.txt")" ] || fail "$spec: x differs"
    [ -n "$(key_id <"$k.info")" ] && [ "$(key_id <"$k.info")" = "$(key_id <"$k.pubinfo")" ] \
        || fail "$spec: key ids differ"
done

# Our self-signed certificates pass certtool's verification (GnuTLS counts GOST R 34.11-94 as
# broken and checks it only when asked to).
for spec in gost2012_256:B gost2012_512:A gost2001:A; do
    alg=${spec%%:*}
    c="$W/req-$alg"
    ossl req -x509 -newkey "$alg" -pkeyopt "paramset:${spec#*:}" -nodes -keyout "$c.key" -out "$c.crt" \
        -subj /CN=ours -days 5 || fail "$alg: req -x509"
    certtool --verify --verify-allow-broken --load-ca-certificate "$c.crt" --infile "$c.crt" >"$c.verify" 2>&1
    grep -q 'Verified' "$c.verify" || { cat "$c.verify"; fail "$alg: certtool does not verify our certificate"; }
done
# Signatures: openssl dgst and pkeyutl round trips with our keys; a changed message fails.
head -c 3000 /dev/urandom >"$W/data"
cp "$W/data" "$W/data2" && printf x >>"$W/data2"
for spec in gost2001:A:md_gost94 gost2012_256:B:md_gost12_256 gost2012_512:A:md_gost12_512; do
    alg=${spec%%:*}
    rest=${spec#*:}
    k="$W/$alg-${rest%%:*}"
    md=${rest#*:}
    ossl dgst -"$md" -sign "$k.key" -out "$k.sig" "$W/data" || fail "$alg: dgst -sign"
    ossl dgst -"$md" -verify "$k.pub" -signature "$k.sig" "$W/data" | grep -q 'Verified OK' \
        || fail "$alg: dgst -verify"
    ossl dgst -"$md" -verify "$k.pub" -signature "$k.sig" "$W/data2" >/dev/null 2>&1 \
        && fail "$alg: changed message verified"
    ossl dgst -"$md" -binary -out "$k.dgst" "$W/data" || fail "$alg: digest"
    ossl pkeyutl -sign -inkey "$k.key" -in "$k.dgst" -out "$k.psig" || fail "$alg: pkeyutl -sign"
    ossl pkeyutl -verify -pubin -inkey "$k.pub" -in "$k.dgst" -sigfile "$k.psig" \
        | grep -q 'Signature Verified Successfully' || fail "$alg: pkeyutl -verify"
    ossl pkeyutl -verify -pubin -inkey "$k.pub" -in "$k.dgst" -sigfile "$k.sig" >/dev/null \
        || fail "$alg: dgst and pkeyutl signatures disagree"
done

# A certtool chain (GOST 2012-256 CA, 2012-512 leaf) verified by openssl.
printf 'cn = leaf\nexpiration_days = 30\ntls_www_client\n' >"$W/leaf.tmpl"
certtool --generate-certificate --load-privkey "$W/gost12-512.key" --load-ca-certificate "$W/gost12-256.crt" \
    --load-ca-privkey "$W/gost12-256.key" --template "$W/leaf.tmpl" --outfile "$W/leaf.crt" 2>/dev/null
ossl verify -CAfile "$W/gost12-256.crt" "$W/leaf.crt" | grep -q ': OK' || fail "openssl verify of a certtool chain"
echo "tvengine GOST keys with certtool: ok"
