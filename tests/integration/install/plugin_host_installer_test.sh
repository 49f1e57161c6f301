#!/bin/bash
# scripts/install-tvplugin-host.sh from a checkout whose build is elsewhere, as the README's
# sections have it: without --host it stops and says to name the program with --host; with
# --host the manifest names that program.
# usage: plugin_host_installer_test.sh <source folder>
set -euo pipefail
source=$1
mkdir -p "${TV_TEST_TMP:-/tmp}"
W=$(mktemp -d "${TV_TEST_TMP:-/tmp}/installer.XXXXXX")
trap 'rm -rf "$W"' EXIT
fail() {
    echo "FAIL: $*"
    [ -f "$W/log" ] && cat "$W/log"
    exit 1
}
checkout=$W/checkout
mkdir -p "$checkout/scripts" "$checkout/browser/extension" "$W/build"
cp "$source/scripts/install-tvplugin-host.sh" "$source/scripts/native-messaging-host.sh" \
    "$checkout/scripts/"
cp "$source/browser/extension/manifest.json" "$checkout/browser/extension/"
printf '#!/bin/sh\n' >"$W/build/tvplugin-host"
chmod +x "$W/build/tvplugin-host"

if bash "$checkout/scripts/install-tvplugin-host.sh" --dir "$W/hosts" >"$W/log" 2>&1; then
    fail "installed without a host program"
fi
grep -q -- "--host" "$W/log" || fail "the refusal does not point to --host"
bash "$checkout/scripts/install-tvplugin-host.sh" --host "$W/build/tvplugin-host" \
    --dir "$W/hosts" >"$W/log" 2>&1 || fail "install with --host"
grep -q "\"path\": \"$W/build/tvplugin-host\"" "$W/hosts/com.morvik.tavinel.plugin.json" ||
    fail "the manifest does not name the program given"
echo ok
