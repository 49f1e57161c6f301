#!/bin/bash
# Runs the command examples of README.md and of docs/*.md beside it as a reader runs them: every
# ```sh block of a file, section after section, in one bash (-eu, pipefail) in a fresh folder of
# its own, with SRC naming the checkout, B the build folder, and HOME and the XDG folders inside
# that fresh folder. B is the build folder seen from outside the checkout (a bind mount), so an
# example that finds the checkout through the build folder fails. It runs in namespaces of its
# own with only loopback (as root), since the TLS example listens on a fixed port.
# usage: readme_commands_test.sh <README.md> <build folder>
if [ -z "${TV_README_NS:-}" ] && [ "$(id -u)" = 0 ]; then
    TV_README_NS=1 exec unshare -n -m bash "$0" "$@"
fi
set -euo pipefail
if [ -n "${TV_README_NS:-}" ]; then
    ip link set lo up
fi
readme=$1
source=$(cd "$(dirname "$readme")" && pwd)
build=$(cd "$2" && pwd)
mkdir -p "${TV_TEST_TMP:-/tmp}"
W=$(mktemp -d "${TV_TEST_TMP:-/tmp}/readme.XXXXXX")
chmod 700 "$W"
mounted=
cleanup() {
    # The mount point is never removed recursively: at worst it stays behind, empty or mounted.
    if [ -n "$mounted" ]; then
        umount "$mounted" && rmdir "$mounted"
    fi
    rm -rf "$W"
}
trap cleanup EXIT

# The build folder as the examples see it: outside the checkout, read-only.
B=$build
case "$build/" in
    "$source"/*)
        if [ -n "${TV_README_NS:-}" ]; then
            mounted=$(mktemp -d "${TMPDIR:-/tmp}/readme-build.XXXXXX")
            mount --bind "$build" "$mounted"
            mount -o remount,bind,ro "$mounted"
            B=$mounted
        else
            echo "note: not root, so B stays inside the checkout ($build)"
        fi
        ;;
esac

# One script per file that has sh blocks. Each section's blocks follow a line naming the section
# and end with its background jobs (a server) stopped.
shopt -s nullglob
awk -v out="$W" -v q="'" '
    function close_section() {
        if (open) {
            print "for job in $(jobs -p); do kill \"$job\" 2>/dev/null || true; done" > file
            open = 0
        }
    }
    FNR == 1 && inblock { print "unclosed sh block before " FILENAME > "/dev/stderr"; exit 1 }
    FNR == 1 {
        close_section()
        name = FILENAME; sub(".*/", "", name); title = name
        file = sprintf("%s/%03d-%s.sh", out, ++files, name)
    }
    inblock && /^ *```[ \t]*$/ { inblock = 0; next }
    inblock { sub("^" indent, ""); print > file; next }
    /^#+ / {
        close_section()
        heading = $0; sub(/^#+ /, "", heading); gsub(q, "", heading)
        title = name ": " heading
        next
    }
    /^ *```sh[ \t]*$/ {
        inblock = 1
        match($0, /^ */)
        indent = substr($0, 1, RLENGTH)
        if (!open) {
            open = 1
            # The section a failure belongs to: the last of these lines in the trace.
            print ": " q "=== section: " title q > file
        }
        blocks++
        next
    }
    END {
        if (inblock) { print "unclosed sh block" > "/dev/stderr"; exit 1 }
        close_section()
        print blocks > (out "/blocks")
    }' "$readme" "$source"/docs/*.md

blocks=$(cat "$W/blocks")
# The README and the software token, tvgost, tvengine and tvlink pages hold more than seven
# blocks; fewer means the examples were reformatted out of the test's sight.
if [ "$blocks" -lt 7 ]; then
    echo "FAIL: only $blocks sh blocks found in $readme and $source/docs"
    exit 1
fi

# A user's clean environment, but for the sanitizer settings of a sanitizer build's run.
sanitizer_env=()
for name in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS LD_PRELOAD; do
    if [ -n "${!name:-}" ]; then sanitizer_env+=("$name=${!name}"); fi
done

failed=0
for script in "$W"/[0-9]*.sh; do
    name=$(basename "$script" .sh)
    name=${name#*-}
    run="${script%.sh}.run"
    mkdir -m 700 "$run"
    sections=$(grep -c "^: '=== section: " "$script" || true)
    if (cd "$run" && env -i "${sanitizer_env[@]}" PATH="$PATH" LANG=C.UTF-8 HOME="$run" \
        XDG_STATE_HOME="$run/state" XDG_CONFIG_HOME="$run/config" SRC="$source" B="$B" \
        timeout -k 5 300 bash -eu -o pipefail -x "$script") >"$run.log" 2>&1; then
        echo "ok: $name ($sections sections)"
    else
        section=$(grep "^+ : '=== section: " "$run.log" | tail -n 1 |
            sed "s/^+ : '=== section: //; s/'\$//")
        echo "FAIL: ${section:-$name}"
        tail -n 40 "$run.log"
        failed=1
    fi
done
echo "$blocks sh blocks run"
exit "$failed"
