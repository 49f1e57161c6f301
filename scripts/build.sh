#!/usr/bin/env bash
# Configures and builds the tree. Usage: build.sh [build-dir] [extra cmake arguments...]
# BUILD_TARGETS="a b" builds only those targets (and what they need) instead of the whole tree.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
shift || true
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release "$@"
else
    cmake -S "$root" -B "$build" "$@" >/dev/null
fi
targets=()
if [ -n "${BUILD_TARGETS:-}" ]; then
    read -r -d '' -a names <<<"$BUILD_TARGETS" || true
    targets=(--target "${names[@]}")
fi
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
