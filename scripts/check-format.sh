#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from what the repository's .clang-format makes of
# it, and names each such file. `clang-format -i FILE` mends one.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# A batch that fails is looked at file by file; each batch names its own unformatted files, so
# that parallel batches never mix their lines.
unformatted="$(git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' |
    xargs -0 -n 40 -P "$(nproc)" sh -c '
        clang-format --dry-run -Werror "$@" >/dev/null 2>&1 && exit 0
        for file in "$@"; do
            clang-format --dry-run -Werror "$file" >/dev/null 2>&1 || echo "$file"
        done' check | sort)"
if [ -n "$unformatted" ]; then
    printf 'not formatted: %s\n' $unformatted
    exit 1
fi
echo "all sources formatted"
