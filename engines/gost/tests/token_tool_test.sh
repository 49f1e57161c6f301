#!/usr/bin/env bash
# tvgost-token makes a key pair on a fresh software token and signs a file through the engine;
# the openssl command line verifies the signature with the public key, and refuses a changed file.
# Refusals are told, exit 1 (2 for a wrong command line) and leave nothing behind.
# Usage: token_tool_test.sh TOOL MODULE UTIL ENGINE
set -euo pipefail
tool=$1 module=$2 util=$3 engine=$4
mkdir -p "${TV_TEST_TMP:-/tmp}"
dir=$(mktemp -d "${TV_TEST_TMP:-/tmp}/tvgost-tool.XXXXXX")
trap 'rm -rf "$dir"' EXIT
export TV_SOFTTOKEN_DIR=$dir/tokens TVGOST_PIN=12345678
"$util" create --slot 0 --label Tool --so-pin 87654321 --pin "$TVGOST_PIN" >/dev/null
head -c 10000 /dev/urandom >"$dir/doc.bin"
for spec in gost2012_256:md_gost12_256:a256 gost2012_512:md_gost12_512:a512; do
    IFS=: read -r type md id <<<"$spec"
    "$tool" keygen --module "$module" --id "$id" --type "$type" --pubout "$dir/$type.pem"
    "$tool" sign --module "$module" --id "$id" --in "$dir/doc.bin" --out "$dir/$type.sig"
    openssl dgst -engine "$engine" -"$md" -verify "$dir/$type.pem" -signature "$dir/$type.sig" "$dir/doc.bin" 2>/dev/null |
        grep -q "Verified OK"
    if openssl dgst -engine "$engine" -"$md" -verify "$dir/$type.pem" -signature "$dir/$type.sig" "$dir/$type.pem" \
        >/dev/null 2>&1; then
        echo "signature of $type accepted for another file" >&2
        exit 1
    fi
done
# Without the PIN in the environment nothing is done.
if TVGOST_PIN= "$tool" sign --module "$module" --id a256 --in "$dir/doc.bin" --out "$dir/x.sig" 2>/dev/null; then
    echo "signed without a PIN" >&2
    exit 1
fi
# refuse STATUS TEXT COMMAND...: the command exits STATUS and tells TEXT on standard error.
refuse() {
    local want=$1 text=$2 status=0
    shift 2
    "$@" >/dev/null 2>"$dir/err" || status=$?
    if [ "$status" != "$want" ] || ! grep -qF -- "$text" "$dir/err"; then
        echo "$*: exit $status (not $want), told: $(cat "$dir/err") (not: $text)" >&2
        exit 1
    fi
}
sign=(sign --module "$module" --in "$dir/doc.bin" --out "$dir/x.sig")
refuse 1 "cannot read $dir:" "$tool" sign --module "$module" --id a256 --in "$dir" --out "$dir/x.sig"
refuse 1 "a key with id a256 is on the token already" \
    "$tool" keygen --module "$module" --id a256 --type gost2012_256 --pubout "$dir/again.pem"
refuse 1 "cannot write $dir/none/pub.pem" \
    "$tool" keygen --module "$module" --id f0 --type gost2012_256 --pubout "$dir/none/pub.pem"
refuse 1 "no key with id f0" "$tool" "${sign[@]}" --id f0
refuse 1 "cannot load the module $dir/none.so" "$tool" sign --module "$dir/none.so" --id a256 \
    --in "$dir/doc.bin" --out "$dir/x.sig"
refuse 2 "missing value for --id" "$tool" "${sign[@]}" --id
# No output takes the place of one of the software token's own files (the locks, a slot's name,
# the token's files, anything in objects/), whichever way the path leads there: refused as
# softtoken-util --cert-out refuses it, before the module is loaded, the token left as it was.
D=$TV_SOFTTOKEN_DIR
tokens() { find "$D" -type f -print0 | sort -z | xargs -0 sha256sum; ls -a "$D" "$D/slot-0" "$D/slot-0/objects"; }
tokens >"$dir/tokens-before"
n=0
for place in "$D/.lock" "$D/slot-0/.lock" "$D/slot-0/token.json" "$D/slot-0/objects/new.sig" "$D/slot-3" \
             "$D/slot-0/objects/../journal.log"; do
    n=$((n + 1))
    refuse 1 "cannot write $place: the place of" \
        "$tool" sign --module "$module" --id a256 --in "$dir/doc.bin" --out "$place"
    refuse 1 "cannot write $place: the place of" \
        "$tool" keygen --module "$module" --id "c$n" --type gost2012_256 --pubout "$place"
done
tokens >"$dir/tokens-after"
cmp -s "$dir/tokens-before" "$dir/tokens-after" || { diff "$dir/tokens-before" "$dir/tokens-after" >&2; exit 1; }
# The refused keygen made no second key under the id.
"$tool" "${sign[@]}" --id a256
# The id is hexadecimal, as softtoken-util and pkcs11-tool take it: the key softtoken-util makes
# under 01 signs as --id 01, pkcs11-tool lists keygen's key under its bytes, and either case of
# the digits names the same key.
"$util" gen-gost --slot 0 --pin "$TVGOST_PIN" --type 2012-256 --id 01 --label util >/dev/null
"$tool" "${sign[@]}" --id 01
pkcs11-tool --module "$module" --login --pin "$TVGOST_PIN" --list-objects --type privkey 2>/dev/null |
    grep -q "ID: *a256$" || { echo "pkcs11-tool does not list the key a256" >&2; exit 1; }
"$tool" "${sign[@]}" --id A256
# An id longer than a hundred bytes names its key as a short one does.
long=$(printf 'b7%.0s' $(seq 150))
"$tool" keygen --module "$module" --id "$long" --type gost2012_256 --pubout "$dir/long.pem"
"$tool" "${sign[@]}" --id "$long"
refuse 2 "--id takes hexadecimal digit pairs, not 1" "$tool" "${sign[@]}" --id 1
refuse 2 "--id takes hexadecimal digit pairs, not k1" "$tool" "${sign[@]}" --id k1
"$tool" --help | grep -q "ID is the key's CKA_ID in hexadecimal" || { echo "--help does not say what ID is" >&2; exit 1; }
echo ok
