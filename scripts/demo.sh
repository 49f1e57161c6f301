#!/usr/bin/env bash
# The main job: install, build, and run the demo. Usage: demo.sh [file] (default: standard input
# replaced by a sample text when none is piped).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build" >/dev/null
tool="$root/build/crypt/tvcrypt"
input="${1:-}"
if [ -z "$input" ]; then
    input="$(mktemp)"
    trap 'rm -f "$input"' EXIT
    if [ -t 0 ]; then
        echo "The quick brown fox jumps over the lazy dog" >"$input"
    else
        cat >"$input"
    fi
fi
echo "== GOST digests of $( [ -n "${1:-}" ] && echo "$1" || echo 'the input' ) through tv_crypt"
"$tool" digest "$input"
if command -v rhash >/dev/null; then
    echo "-- the same digests by rhash (--gost12-256, --gost12-512, --gost94-cryptopro):"
    rhash --gost12-256 --gost12-512 --gost94-cryptopro \
        --printf '%{gost12-256}\n%{gost12-512}\n%{gost94-cryptopro}\n' "$input"
fi
echo
echo "Built so far: the tv_crypt library (context, masking generator, GOST R 34.11-94 and"
echo "GOST R 34.11-2012 hashes, HMAC). See README.md for what the other deliverables will add."
