#!/usr/bin/env bash
# The whole test run: install what is missing, check the sources' format, build in Release and run
# every ctest label, then the ThreadSanitizer build of the targets listed in
# scripts/tsan-targets.txt, then one clang tree under AddressSanitizer + UndefinedBehaviorSanitizer
# that runs the unit and peer suites and gives every libFuzzer target a short run. Any sanitizer
# finding fails the run, and so does a checkout the run left changed.
set -euo pipefail
usage="usage: test.sh [--help]
Installs the Debian packages that are missing (scripts/packages.txt), checks the sources' format,
builds into build/, build-tsan/ and build-asan/ and runs every test there (what CI runs; see
docs/testing.md). It takes no arguments."
# The command line is checked before anything is installed or built.
case "${1:-}" in
    -h | --help) printf '%s\n' "$usage"; exit 0 ;;
esac
if [ $# -gt 0 ]; then
    printf 'test.sh: unknown argument %s\n%s\n' "$1" "$usage" >&2
    exit 2
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The checkout as git sees it, as one tree id; what .gitignore names (the build trees among it)
# is left out. A file a build or a test writes into the sources, or changes there, makes another
# tree. Prints nothing when git cannot read the checkout (a test left a repository inside it).
checkout_tree() {
    local index tree=""
    index="$(mktemp -d)"
    if GIT_INDEX_FILE="$index/index" git -C "$root" add -A -- . >/dev/null 2>&1; then
        tree="$(GIT_INDEX_FILE="$index/index" git -C "$root" write-tree 2>/dev/null)" || tree=""
    fi
    rm -rf "$index"
    printf '%s' "$tree"
}
checkout_before=""
if [ "$(git -C "$root" rev-parse --is-inside-work-tree 2>/dev/null)" = true ] &&
    [ -z "$(git -C "$root" rev-parse --show-prefix)" ]; then
    checkout_before="$(checkout_tree)"
    if [ -z "$checkout_before" ]; then
        echo "test.sh: git cannot read the checkout as it is (a repository inside it?)" >&2
    fi
fi
bash "$root/scripts/setup.sh"
jobs="$(nproc)"
status=0
failed_stages=()
# A failed stage is named again at the very end, with its failed tests, so that the tail of the
# log alone tells what broke.
stage_failed() {
    status=1
    local list="${2:-}/Testing/Temporary/LastTestsFailed.log"
    if [ -n "${2:-}" ] && [ -f "$list" ]; then
        failed_stages+=("$1: $(cut -d: -f2- "$list" | paste -sd ' ')")
    else
        failed_stages+=("$1")
    fi
}
# Where a GoogleTest suite runs as one test, ctest cannot tell a skipped case: they are named at
# the end too, from the cases' own output.
skipped_cases=()
note_skipped_cases() {
    local cases
    cases="$(grep -h '^\[  SKIPPED \] [A-Za-z]' "$2/Testing/Temporary/LastTest.log" 2>/dev/null |
        sed 's/^\[  SKIPPED \] //; s/ ([0-9]* ms)$//' | sort -u | paste -sd ' ' || true)"
    if [ -n "$cases" ]; then skipped_cases+=("$1: $cases"); fi
}
# Cases left out are the ASan+UBSan stage's own (below); none from the caller's environment.
unset TV_GTEST_EXCLUDE
bash "$root/scripts/check-format.sh" || stage_failed "source format"
# Test programs compile at -O0 (the code under test keeps Release's level): under half the compile time
# of the GoogleMock-heavy suites. Libraries compile in batches (TV_UNITY_BUILD): half their time.
# Each GoogleTest suite runs as one test (TV_GTEST_PER_SUITE): suite set-ups once, not once a case.
# A tree that does not build is a failed stage; the other trees still build and run.
if bash "$root/scripts/build.sh" "$root/build" -DTV_BENCH=OFF -DTV_TEST_OPT=-O0 -DTV_WERROR=ON \
    -DTV_UNITY_BUILD=ON -DTV_GTEST_PER_SUITE=ON; then
    (cd "$root/build" && ctest -j "$jobs" --output-on-failure --timeout 600) || stage_failed Release "$root/build"
    note_skipped_cases Release "$root/build"
else
    stage_failed "Release build"
fi

mapfile -t tsan_targets < <(grep -v '^\s*#' "$root/scripts/tsan-targets.txt" | grep -v '^\s*$' || true)
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
if [ ${#tsan_targets[@]} -gt 0 ]; then
    tsan="$root/build-tsan"
    # -O1 -g1 with test code at -O0 and libraries compiled in batches: far less compile time than
    # RelWithDebInfo, line numbers in reports. Warnings are the Release tree's job (GCC's -O1 warns falsely of uninitialised
    # boost::optional values).
    if cmake -S "$root" -B "$tsan" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
        "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O1 -g1 -DNDEBUG" \
        -DTV_SANITIZE=thread -DTV_TEST_OPT=-O0 -DTV_WERROR=OFF -DTV_BENCH=OFF -DTV_UNITY_BUILD=ON \
        >/dev/null && cmake --build "$tsan" -j "$jobs" --target "${tsan_targets[@]}"; then
        (cd "$tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
            ctest -j "$jobs" --output-on-failure -L tsan --timeout 600) || stage_failed ThreadSanitizer "$tsan"
    else
        stage_failed "ThreadSanitizer build"
    fi
fi

# One clang tree under AddressSanitizer + UndefinedBehaviorSanitizer with libFuzzer's coverage:
# the unit and peer suites (no browser, no benchmarks), then every fuzz target's short run.
asan="$root/build-asan"
if bash "$root/scripts/configure-sanitizer-tree.sh" "$asan" && cmake --build "$asan" -j "$jobs"; then
    # Outside programs that load our engines or the token (openssl, pkcs11-tool) get the sanitizer
    # runtime preloaded through wrappers first on PATH; other programs run as they are.
    wrappers="$asan/sanitizer-wrappers"
    mkdir -p "$wrappers"
    preload="$(clang -print-file-name=libclang_rt.asan-$(uname -m).so) $(gcc -print-file-name=libstdc++.so.6)"
    # pkcs11-tool itself reads a freed curve name when it reads an EC public key (inside OpenSSL's
    # EVP_PKEY_fromdata); the runtime's check of its uninstrumented strcmp reports and goes on there.
    # The checks compiled into our own modules still stop at their first finding.
    for tool in openssl pkcs11-tool; do
        real="$(command -v "$tool")"
        options="verify_asan_link_order=0:detect_leaks=0"
        if [ "$tool" = pkcs11-tool ]; then options="$options:halt_on_error=0"; fi
        printf '#!/bin/sh\nLD_PRELOAD="%s" ASAN_OPTIONS="%s" exec %s "$@"\n' \
            "$preload" "$options" "$real" >"$wrappers/$tool"
        chmod +x "$wrappers/$tool"
    done
    # The tests left out: script tests by their CTest names, GoogleTest cases (their suites run as
    # one test there) by GoogleTest's own filter.
    skipped="$(grep -v '^\s*#' "$root/scripts/sanitizers/asan-skip.txt" | grep -v '^\s*$' || true)"
    asan_skip="^($(printf '%s\n' "$skipped" | sed 's/\./\\./g' | paste -sd '|'))\$"
    gtest_skip="$(printf '%s\n' "$skipped" | paste -sd ':')"
    # libgcrypt stays loaded for the whole run: its leftovers in a module that a test unloads would
    # otherwise show as leaks from an unknown module, beyond the reach of the suppressions.
    (cd "$asan" && PATH="$wrappers:$PATH" TV_GTEST_EXCLUDE="$gtest_skip" LD_PRELOAD="$(gcc -print-file-name=libgcrypt.so.20)" \
        ASAN_OPTIONS="detect_leaks=1:verify_asan_link_order=0:detect_stack_use_after_return=0" \
        LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp:print_suppressions=0" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        ctest -j "$jobs" --output-on-failure -L 'unit|peer' -LE 'browser|noasan' -E "$asan_skip" \
        --timeout 900) || stage_failed AddressSanitizer "$asan"
    note_skipped_cases AddressSanitizer "$asan"
    # libFuzzer: every target a fixed number of runs from its seed corpus, in the same tree.
    (cd "$asan" && ctest -j "$jobs" --output-on-failure -L fuzz --timeout 600) || stage_failed libFuzzer "$asan"
else
    stage_failed "AddressSanitizer build"
fi

# The run leaves the checkout as it found it: what it added, changed or removed there is named.
if [ -n "$checkout_before" ]; then
    checkout_after="$(checkout_tree)"
    if [ -z "$checkout_after" ]; then
        status=1
        failed_stages+=("checkout left changed: git cannot read it any more")
    elif [ "$checkout_after" != "$checkout_before" ]; then
        status=1
        failed_stages+=("checkout left changed: $(git -C "$root" diff --no-renames --name-status \
            "$checkout_before" "$checkout_after" | tr '\t' ' ' | paste -sd ',' | sed 's/,/, /g' || true)")
    fi
else
    echo "The checkout was not checked for files the run changed: git cannot read it."
fi
for stage in "${skipped_cases[@]}"; do echo "Skipped cases in $stage"; done
for stage in "${failed_stages[@]}"; do echo "FAILED stage $stage"; done
exit $status
