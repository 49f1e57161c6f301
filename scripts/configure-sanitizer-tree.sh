#!/usr/bin/env bash
# Configures the one sanitizer tree: clang with AddressSanitizer + UndefinedBehaviorSanitizer and
# libFuzzer's coverage on every library. It runs the unit and peer suites (scripts/test.sh) and
# links the fuzz targets (their short runs there, long runs in scripts/fuzz.sh), as fuzzing
# projects build it: one instrumented build instead of two.
# Usage: configure-sanitizer-tree.sh BUILD-DIR
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$1"
# A tree left by an older layout (GCC, no fuzzing) cannot change compiler in place.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^TV_FUZZ:BOOL=ON' "$build/CMakeCache.txt"; then
    rm -rf "$build"
fi
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
# -O1 -g1: far less compile time than -O2, line numbers in reports; test code at -O0; libraries
# compiled in batches (TV_UNITY_BUILD); the test programs share one precompiled GoogleTest header
# (TV_TEST_PCH). Warnings are the Release tree's job (GCC, -Werror). Each
# GoogleTest suite runs as one test (TV_GTEST_PER_SUITE): suite set-ups once, not once a case.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O1 -g1 -DNDEBUG" \
    -DTV_SANITIZE=address -DTV_FUZZ=ON -DTV_TEST_OPT=-O0 -DTV_WERROR=OFF -DTV_BENCH=OFF \
    -DTV_UNITY_BUILD=ON -DTV_GTEST_PER_SUITE=ON -DTV_TEST_PCH=ON >/dev/null
