#!/bin/sh
# The stock openssl command with tvengine.so: loading by path and by id, and its digests
# against rhash.
# usage: openssl_cli_test.sh <tvengine.so>
set -eu
ENGINE=$1
mkdir -p "${TV_TEST_TMP:-/tmp}"
W=$(mktemp -d "${TV_TEST_TMP:-/tmp}/engcli.XXXXXX")
trap 'rm -rf "$W"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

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
echo "tvengine openssl cli: ok"
