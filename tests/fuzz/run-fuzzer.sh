#!/usr/bin/env bash
# Runs one libFuzzer program a fixed number of times from its seed corpus (the short run of the
# test command). New inputs go to a scratch folder, never into the source tree; a crash leaves
# its input in $TV_TEST_TMP for the report. Usage: run-fuzzer.sh PROGRAM CORPUS RUNS [DICTIONARY]
set -euo pipefail
program="$1" corpus="$2" runs="$3" dict="${4:-}"
options=()
if [ -n "$dict" ]; then options+=(-dict="$dict"); fi
mkdir -p "${TV_TEST_TMP:-/tmp}"
scratch="$(mktemp -d "${TV_TEST_TMP:-/tmp}/fuzz.XXXXXX")"
trap 'rm -rf "$scratch/new"' EXIT
mkdir -p "$scratch/new"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$scratch"
"$program" -runs="$runs" -seed=1 -timeout=25 -rss_limit_mb=2048 -artifact_prefix="$scratch/" \
    "${options[@]}" "$scratch/new" "$corpus"
