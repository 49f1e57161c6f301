#!/usr/bin/env bash
# tvcrypt digest against rhash: the three digests of a few files (and of standard input) must equal
# rhash --gost12-256, --gost12-512 and --gost94-cryptopro.
set -euo pipefail
tool="$1"
work="$(mktemp -d "${TV_TEST_TMP:-/tmp}/digest.XXXXXX" 2>/dev/null || mktemp -d)"
trap 'rm -rf "$work"' EXIT

: >"$work/empty"
head -c 1 /dev/urandom >"$work/one"
for n in 63 64 65 1048576; do head -c "$n" /dev/urandom >"$work/size-$n"; done

status=0
for file in "$work"/*; do
    expected="GOST R 34.11-2012 256: $(rhash --gost12-256 --printf '%{gost12-256}' "$file")
GOST R 34.11-2012 512: $(rhash --gost12-512 --printf '%{gost12-512}' "$file")
GOST R 34.11-94 CryptoPro: $(rhash --gost94-cryptopro --printf '%{gost94-cryptopro}' "$file")"
    actual="$("$tool" digest "$file")"
    from_stdin="$("$tool" digest - <"$file")"
    if [ "$actual" != "$expected" ] || [ "$from_stdin" != "$expected" ]; then
        echo "MISMATCH for $(basename "$file") ($(stat -c %s "$file") bytes)"
        echo "rhash:"; echo "$expected"
        echo "tvcrypt:"; echo "$actual"
        status=1
    else
        echo "ok $(basename "$file")"
    fi
done
exit $status
