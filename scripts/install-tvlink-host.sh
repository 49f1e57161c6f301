#!/usr/bin/env bash
# Installs tvlink as Chromium's native-messaging host "com.morvik.tvlink": writes the host
# manifest that names the program and lets only one extension start it.
# Usage: install-tvlink-host.sh [--tvlink PATH] [--dir FOLDER] [--extension-id ID]
#   --tvlink        the program (default: build/host/main/tvlink of this checkout)
#   --dir           the browser's host-manifest folder (default: the user's Chromium folder,
#                   ${XDG_CONFIG_HOME:-~/.config}/chromium/NativeMessagingHosts; for a test
#                   profile: <user-data-dir>/NativeMessagingHosts)
#   --extension-id  the one extension allowed (default: the tvlink test extension of
#                   browser/tvlink-test-extension, whose id follows from its manifest key)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tvlink="$root/build/host/main/tvlink"
dir="${XDG_CONFIG_HOME:-$HOME/.config}/chromium/NativeMessagingHosts"
id=""
while [ $# -gt 0 ]; do
    case "$1" in
        --tvlink) tvlink="$2"; shift 2 ;;
        --dir) dir="$2"; shift 2 ;;
        --extension-id) id="$2"; shift 2 ;;
        *) echo "install-tvlink-host.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

# shellcheck source=scripts/native-messaging-host.sh
. "$root/scripts/native-messaging-host.sh"
tvlink="$(nm_host_program install-tvlink-host.sh "$tvlink")"
if [ -z "$id" ]; then
    id="$(nm_extension_id "$root/browser/tvlink-test-extension/manifest.json")"
fi
if ! [[ "$id" =~ ^[a-p]{32}$ ]]; then
    echo "install-tvlink-host.sh: $id is not an extension id" >&2
    exit 1
fi
nm_write_tvlink_manifest "$dir" "$tvlink" "$id"
