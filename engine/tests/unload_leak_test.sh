#!/bin/sh
# openssl unloads tvengine.so at exit: nothing the engine or tv_crypt made may be left on the heap
# without a pointer (valgrind's "definitely lost"), or users' own leak checks drown in it. One
# cheap run that seeds the engine's random generator (Kuznyechik tables) and uses a GOST 28147-89
# cipher (its S-box tables).
# usage: unload_leak_test.sh <tvengine.so>
set -eu
. "$(dirname "$0")/engine_test_lib.sh"

echo "a few bytes" >"$W/in"
if ! valgrind --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=99 \
    --log-file="$W/valgrind.log" \
    openssl enc -engine "$ENGINE" -gost89 -K "$(random_hex 32)" -iv "$(random_hex 8)" \
    -in "$W/in" -out "$W/out"; then
    cat "$W/valgrind.log"
    fail "valgrind found memory lost or the command failed"
fi
grep -q "definitely lost: 0 bytes\|All heap blocks were freed" "$W/valgrind.log" ||
    { cat "$W/valgrind.log"; fail "no leak summary"; }
echo ok
