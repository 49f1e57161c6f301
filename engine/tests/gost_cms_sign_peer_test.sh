#!/bin/sh
# CMS signatures with GOST keys between the openssl command with tvengine.so and GnuTLS's
# certtool: ours (attached and detached) verified by certtool, certtool's verified by us, and
# changed content refused by both; our S/MIME output names the digest as its micalg.
# usage: gost_cms_sign_peer_test.sh <tvengine.so>
set -eu
. "$(dirname "$0")/engine_test_lib.sh"
ossl() {
    cmd=$1
    shift
    openssl "$cmd" -engine "$ENGINE" "$@" 2>"$W/err" >"$W/out" || { cat "$W/err"; return 1; }
}
p7verify() { certtool --p7-verify --load-ca-certificate "$W/ca.crt" "$@" >"$W/ct" 2>&1; }

printf 'cn = cms ca\nexpiration_days = 30\nca\ncert_signing_key\n' >"$W/ca.tmpl"
printf 'cn = signer\nexpiration_days = 30\nsigning_key\n' >"$W/user.tmpl"
certtool --generate-privkey --key-type=gost12-256 --outfile "$W/ca.key" 2>/dev/null
certtool --generate-self-signed --load-privkey "$W/ca.key" --template "$W/ca.tmpl" \
    --outfile "$W/ca.crt" 2>/dev/null
printf 'a document to sign\n' >"$W/doc"
printf 'a document to sign!\n' >"$W/changed"

# Our keys (both 2012 sizes), certified by certtool's CA.
for alg in gost2012_256:B gost2012_512:A; do
    name=${alg%%:*}
    ossl genpkey -algorithm "$name" -pkeyopt "paramset:${alg#*:}" -out "$W/$name.key"
    ossl pkey -in "$W/$name.key" -pubout -out "$W/$name.pub"
    certtool --generate-certificate --load-pubkey "$W/$name.pub" --load-ca-certificate "$W/ca.crt" \
        --load-ca-privkey "$W/ca.key" --template "$W/user.tmpl" --outfile "$W/$name.crt" 2>/dev/null

    ossl cms -sign -binary -nodetach -in "$W/doc" -signer "$W/$name.crt" -inkey "$W/$name.key" \
        -outform DER -out "$W/$name.att.p7" || fail "$name: attached signing"
    p7verify --inder --infile "$W/$name.att.p7" || { cat "$W/ct"; fail "$name: certtool refuses our attached signature"; }

    ossl cms -sign -binary -in "$W/doc" -signer "$W/$name.crt" -inkey "$W/$name.key" \
        -outform DER -out "$W/$name.det.p7" || fail "$name: detached signing"
    p7verify --inder --infile "$W/$name.det.p7" --load-data "$W/doc" ||
        { cat "$W/ct"; fail "$name: certtool refuses our detached signature"; }
    if p7verify --inder --infile "$W/$name.det.p7" --load-data "$W/changed"; then
        fail "$name: certtool accepts our signature over changed content"
    fi

    ossl cms -verify -binary -inform DER -in "$W/$name.att.p7" -CAfile "$W/ca.crt" -out "$W/$name.out" ||
        fail "$name: we refuse our own attached signature"
    cmp -s "$W/$name.out" "$W/doc" || fail "$name: attached content differs"

    # S/MIME (the default output) names the digest in the micalg parameter.
    ossl cms -sign -binary -in "$W/doc" -signer "$W/$name.crt" -inkey "$W/$name.key" -out "$W/$name.smime" ||
        fail "$name: S/MIME signing"
    grep -q "micalg=\"gostr3411-2012-${name#gost2012_}\"" "$W/$name.smime" || fail "$name: S/MIME micalg"
    ossl cms -verify -binary -in "$W/$name.smime" -CAfile "$W/ca.crt" -out "$W/$name.smout" ||
        fail "$name: we refuse our own S/MIME signature"
    cmp -s "$W/$name.smout" "$W/doc" || fail "$name: S/MIME content differs"
done

# certtool's signature with a certtool key, verified through the engine; changed content refused.
certtool --generate-privkey --key-type=gost12-512 --outfile "$W/ct.key" 2>/dev/null
certtool --generate-certificate --load-privkey "$W/ct.key" --load-ca-certificate "$W/ca.crt" \
    --load-ca-privkey "$W/ca.key" --template "$W/user.tmpl" --outfile "$W/ct.crt" 2>/dev/null
certtool --p7-detached-sign --load-privkey "$W/ct.key" --load-certificate "$W/ct.crt" \
    --infile "$W/doc" --outfile "$W/ct.p7" 2>/dev/null
ossl cms -verify -binary -in "$W/ct.p7" -inform PEM -content "$W/doc" -CAfile "$W/ca.crt" \
    -out /dev/null || fail "we refuse certtool's signature"
if ossl cms -verify -binary -in "$W/ct.p7" -inform PEM -content "$W/changed" -CAfile "$W/ca.crt" \
    -out /dev/null; then
    fail "we accept certtool's signature over changed content"
fi
echo "ok"
