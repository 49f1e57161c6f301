#!/bin/bash
# Runs the command examples of README.md and of docs/*.md beside it as written: every ```sh block,
# the blocks of one section in order in one bash (-eu, pipefail) in a fresh folder, with B naming
# the build folder and HOME and the XDG folders inside that folder. It runs in its own network
# namespace with only loopback (as root), since the TLS example listens on a fixed port.
# usage: readme_commands_test.sh <README.md> <build folder>
if [ -z "${TV_README_NETNS:-}" ] && [ "$(id -u)" = 0 ]; then
    TV_README_NETNS=1 exec unshare -n bash "$0" "$@"
fi
set -euo pipefail
if [ -n "${TV_README_NETNS:-}" ]; then
    ip link set lo up
fi
readme=$1
build=$(cd "$2" && pwd)
mkdir -p "${TV_TEST_TMP:-/tmp}"
docs=$(dirname "$readme")/docs
W=$(mktemp -d "${TV_TEST_TMP:-/tmp}/readme.XXXXXX")
chmod 700 "$W"
trap 'rm -rf "$W"' EXIT

# One script per section that has sh blocks, named by the section's number, headed by its file
# and title; a new file starts a new section.
shopt -s nullglob
awk -v out="$W" '
    FNR == 1 && inblock { print "unclosed sh block before " FILENAME > "/dev/stderr"; exit 1 }
    inblock && /^ *```[ \t]*$/ { inblock = 0; next }
    inblock { sub("^" indent, ""); print > file; next }
    FNR == 1 { section++; name = FILENAME; sub(".*/", "", name); title = name }
    /^#+ / { section++; title = name ": " $0; next }
    /^ *```sh[ \t]*$/ {
        inblock = 1
        match($0, /^ */)
        indent = substr($0, 1, RLENGTH)
        file = sprintf("%s/section-%03d.sh", out, section)
        if (!(file in seen)) {
            seen[file] = 1
            # Background jobs (a server) never outlive their section.
            print "# " title > file
            print "trap '\''kill $(jobs -p) 2>/dev/null || true'\'' EXIT" > file
        }
        blocks++
        next
    }
    END {
        if (inblock) { print "unclosed sh block" > "/dev/stderr"; exit 1 }
        print blocks > (out "/blocks")
    }' "$readme" "$docs"/*.md

blocks=$(cat "$W/blocks")
# The README and the software token, tvgost, tvengine and tvlink pages hold more than seven
# blocks; fewer means the examples were reformatted out of the test's sight.
if [ "$blocks" -lt 7 ]; then
    echo "FAIL: only $blocks sh blocks found in $readme and $docs"
    exit 1
fi

# A user's clean environment, but for the sanitizer settings of a sanitizer build's run.
sanitizer_env=()
for name in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS LD_PRELOAD; do
    if [ -n "${!name:-}" ]; then sanitizer_env+=("$name=${!name}"); fi
done

failed=0
for script in "$W"/section-*.sh; do
    title=$(head -n 1 "$script" | sed "s/^# //")
    run="${script%.sh}.run"
    mkdir -m 700 "$run"
    if (cd "$run" && env -i "${sanitizer_env[@]}" PATH="$PATH" LANG=C.UTF-8 HOME="$run" XDG_STATE_HOME="$run/state" \
        XDG_CONFIG_HOME="$run/config" B="$build" timeout -k 5 300 bash -eu -o pipefail -x "$script") \
        >"$run.log" 2>&1; then
        echo "ok: $title"
    else
        echo "FAIL: $title"
        tail -n 40 "$run.log"
        failed=1
    fi
done
echo "$blocks sh blocks run"
exit "$failed"
