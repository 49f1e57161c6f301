#!/bin/sh
# A program of its own loads each engine through OpenSSL's dynamic loader, releases it and asks
# OpenSSL's tables for its digest, cipher, key type and error libraries again (under valgrind in a
# plain build; a sanitizer build checks the answers alone): nothing may lead to the engine. It also
# uses each engine passed explicitly, alone and beside the other as the default, loads it a second
# time, a copy of its file from another folder, and a hundred times.
# usage: released_engine_names_test.sh <released_engine_names> <tvengine.so> <tvgost.so>
set -eu
PROGRAM=$1
shift
mkdir -p "${TV_TEST_TMP:-/tmp}"
W=$(mktemp -d "${TV_TEST_TMP:-/tmp}/released_engine_names.XXXXXX")
trap 'rm -rf "$W"' EXIT
mkdir "$W/copy"
cp "$@" "$W/copy/"
status=0
# Each engine in turn, the other one beside it as the default of a round.
for engine in "$@"; do
    other=$1
    [ "$other" != "$engine" ] || other=$2
    copy=$W/copy/$(basename "$engine")
    echo "== $engine"
    if ldd "$PROGRAM" | grep -q 'libasan\|libclang_rt.asan'; then
        "$PROGRAM" "$engine" md_gost12_256 gost89 gost2012_256 "$other" "$copy" || status=1
    elif ! valgrind --error-exitcode=99 --log-file="$W/valgrind.log" \
        "$PROGRAM" "$engine" md_gost12_256 gost89 gost2012_256 "$other" "$copy"; then
        grep -v '^==[0-9]*== *$' "$W/valgrind.log" | head -n 60
        status=1
    fi
done
[ "$status" = 0 ] && echo ok
exit "$status"
