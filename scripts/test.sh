#!/usr/bin/env bash
# The whole test run: install what is missing, build in Release, run every ctest label, then the
# ThreadSanitizer build of the targets listed in scripts/tsan-targets.txt.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build"
jobs="$(nproc)"
status=0
(cd "$root/build" && ctest -j "$jobs" --output-on-failure --timeout 600) || status=1

mapfile -t tsan_targets < <(grep -v '^\s*#' "$root/scripts/tsan-targets.txt" | grep -v '^\s*$' || true)
if [ ${#tsan_targets[@]} -gt 0 ]; then
    tsan="$root/build-tsan"
    generator=()
    if command -v ninja >/dev/null; then generator=(-G Ninja); fi
    cmake -S "$root" -B "$tsan" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTV_SANITIZE=thread >/dev/null
    cmake --build "$tsan" -j "$jobs" --target "${tsan_targets[@]}"
    (cd "$tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
        ctest -j "$jobs" --output-on-failure -L tsan --timeout 600) || status=1
fi
exit $status
