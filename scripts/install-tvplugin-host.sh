#!/usr/bin/env bash
# Installs tvplugin-host as Chromium's native-messaging host "com.morvik.tavinel.plugin" for the
# current user: writes the host manifest that names the program and lets only the Tavinel
# plug-in extension (browser/extension, whose id follows from its manifest key) start it.
set -euo pipefail
usage="usage: install-tvplugin-host.sh [--host PATH] [--dir FOLDER]
  --host  the program, with the plug-in libraries beside it (default: the build of this
          checkout, build/browser/tvplugin-host/tvplugin-host; a build elsewhere is named
          with --host \$B/browser/tvplugin-host/tvplugin-host)
  --dir   the browser's host-manifest folder (default: the user's Chromium folder,
          \${XDG_CONFIG_HOME:-~/.config}/chromium/NativeMessagingHosts; for a test profile:
          <user-data-dir>/NativeMessagingHosts)"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/native-messaging-host.sh
. "$root/scripts/native-messaging-host.sh"
host="$root/build/browser/tvplugin-host/tvplugin-host"
dir=""
while [ $# -gt 0 ]; do
    case "$1" in
        -h | --help) printf '%s\n' "$usage"; exit 0 ;;
        --host) nm_option_value install-tvplugin-host.sh "$usage" "$@"; host="$2"; shift 2 ;;
        --dir) nm_option_value install-tvplugin-host.sh "$usage" "$@"; dir="$2"; shift 2 ;;
        --) shift; nm_options_end install-tvplugin-host.sh "$usage" "$@"; break ;;
        *) nm_usage_error install-tvplugin-host.sh "$usage" "unknown argument $1" ;;
    esac
done

if [ "$host" = "$root/build/browser/tvplugin-host/tvplugin-host" ] && [ ! -x "$host" ]; then
    echo "install-tvplugin-host.sh: no $host; name the program of a build elsewhere with" \
        "--host BUILD/browser/tvplugin-host/tvplugin-host" >&2
    exit 1
fi

host="$(nm_host_program install-tvplugin-host.sh "$host")"
if [ -z "$dir" ]; then
    dir="$(nm_default_manifest_folder install-tvplugin-host.sh)"
fi
id="$(nm_extension_id "$root/browser/extension/manifest.json")"
nm_write_plugin_manifest "$dir" "$host" "$id"
