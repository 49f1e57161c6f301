#!/usr/bin/env bash
# Installs tvlink as Chromium's native-messaging host "com.morvik.tvlink": writes the host
# manifest that names the program and lets only the one extension given start it.
set -euo pipefail
usage="usage: install-tvlink-host.sh [--tvlink PATH] [--dir FOLDER] --extension-id ID
  --tvlink        the program (default: build/host/main/tvlink of this checkout)
  --dir           the browser's host-manifest folder (default: the user's Chromium folder,
                  \${XDG_CONFIG_HOME:-~/.config}/chromium/NativeMessagingHosts; for a test
                  profile: <user-data-dir>/NativeMessagingHosts)
  --extension-id  the one extension allowed to start tvlink (for the tests' own extension,
                  browser/tvlink-test-extension, the id that follows from its manifest key)"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/native-messaging-host.sh
. "$root/scripts/native-messaging-host.sh"
tvlink="$root/build/host/main/tvlink"
dir=""
id=""
while [ $# -gt 0 ]; do
    case "$1" in
        -h | --help) printf '%s\n' "$usage"; exit 0 ;;
        --tvlink) nm_option_value install-tvlink-host.sh "$usage" "$@"; tvlink="$2"; shift 2 ;;
        --dir) nm_option_value install-tvlink-host.sh "$usage" "$@"; dir="$2"; shift 2 ;;
        --extension-id) nm_option_value install-tvlink-host.sh "$usage" "$@"; id="$2"; shift 2 ;;
        --) shift; nm_options_end install-tvlink-host.sh "$usage" "$@"; break ;;
        *) nm_usage_error install-tvlink-host.sh "$usage" "unknown argument $1" ;;
    esac
done
# No extension is let in by default: the tests' own would be allowed to start the program.
[ -n "$id" ] || nm_usage_error install-tvlink-host.sh "$usage" "no --extension-id given"
if ! [[ "$id" =~ ^[a-p]{32}$ ]]; then
    nm_usage_error install-tvlink-host.sh "$usage" "$id is not an extension id"
fi

tvlink="$(nm_host_program install-tvlink-host.sh "$tvlink")"
if [ -z "$dir" ]; then
    dir="$(nm_default_manifest_folder install-tvlink-host.sh)"
fi
nm_write_tvlink_manifest "$dir" "$tvlink" "$id"
