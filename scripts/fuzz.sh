#!/usr/bin/env bash
# Runs the libFuzzer targets longer than the test command does and keeps what they learn.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target name ...]
# Builds the fuzz targets in the sanitizer tree build-asan/ (the test command's), runs at most FUZZ_JOBS
# targets at once (default 3) from the seed corpus in the source tree plus what earlier runs
# learnt, with the target's dictionary when it has one, keeps the new inputs that reach new code
# in build-asan/corpus/<target>/ (the seed corpora in the tree stay small), and leaves crashing
# inputs in build-asan/fuzz-artifacts/<target>/ (exit status 1). A crash found becomes a
# regression input: copy it into the target's seed corpus with the fix.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
shift || true
jobs="${FUZZ_JOBS:-3}"
build="$root/build-asan"
bash "$root/scripts/setup.sh"
bash "$root/scripts/configure-sanitizer-tree.sh" "$build"
cmake --build "$build" -j "$(nproc)" --target fuzzers

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TV_TEST_TMP="$build/test-tmp"
mkdir -p "$TV_TEST_TMP"

run_one() {
    local name="$1" program="$2" seeds="$3" dict="$4"
    local work="$build/fuzz-artifacts/$name"
    local corpus="$build/corpus/$name"
    rm -rf "$work/new"
    mkdir -p "$work/new" "$corpus"
    local start status=0 options=()
    if [ -n "$dict" ]; then options+=(-dict="$dict"); fi
    start=$(date +%s)
    (cd "$work" && "$program" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
        -artifact_prefix="$work/" -print_final_stats=1 "${options[@]}" "$work/new" "$corpus" "$seeds" \
        >"$work/log" 2>&1) || status=$?
    # Keep only the new inputs that reach code the kept corpus does not.
    (cd "$work" && "$program" -merge=1 "$corpus" "$work/new" >>"$work/log" 2>&1) || true
    local runs
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/log" | tail -1 | awk '{print $2}')
    echo "$name: $(( $(date +%s) - start ))s, ${runs:-?} runs, $(ls "$seeds" | wc -l) seeds," \
        "$(ls "$corpus" | wc -l) kept inputs, status $status"
    return $status
}

mapfile -t entries < "$build/fuzzers.txt"
pids=()
names=()
failed=0
for entry in "${entries[@]}"; do
    [ -n "$entry" ] || continue
    IFS="=" read -r name program seeds dict <<<"$entry"
    if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
    run_one "$name" "$program" "$seeds" "${dict:-}" &
    pids+=($!)
    names+=("$name")
done
for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
        echo "fuzz: ${names[$i]} found a crash; see $build/fuzz-artifacts/${names[$i]}/" >&2
        failed=1
    fi
done
exit $failed
