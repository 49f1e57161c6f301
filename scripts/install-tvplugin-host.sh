#!/usr/bin/env bash
# Installs tvplugin-host as Chromium's native-messaging host "com.morvik.tavinel.plugin" for the
# current user: writes the host manifest that names the program and lets only the Tavinel
# plug-in extension (browser/extension, whose id follows from its manifest key) start it.
# Usage: install-tvplugin-host.sh [--host PATH] [--dir FOLDER]
#   --host  the program, with the plug-in libraries beside it (default: the build of this
#           checkout, build/browser/tvplugin-host/tvplugin-host)
#   --dir   the browser's host-manifest folder (default: the user's Chromium folder,
#           ${XDG_CONFIG_HOME:-~/.config}/chromium/NativeMessagingHosts; for a test profile:
#           <user-data-dir>/NativeMessagingHosts)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
host="$root/build/browser/tvplugin-host/tvplugin-host"
dir="${XDG_CONFIG_HOME:-$HOME/.config}/chromium/NativeMessagingHosts"
while [ $# -gt 0 ]; do
    case "$1" in
        --host) host="$2"; shift 2 ;;
        --dir) dir="$2"; shift 2 ;;
        *) echo "install-tvplugin-host.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

case "$host" in
    /*) ;;
    *) host="$PWD/$host" ;;
esac
if [ ! -x "$host" ]; then
    echo "install-tvplugin-host.sh: $host is not an executable program (build first)" >&2
    exit 1
fi
# The id of an extension with a "key": SHA-256 of the public key, first 32 hex digits written
# with the letters a-p.
key="$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["key"])' \
    "$root/browser/extension/manifest.json")"
id="$(printf '%s' "$key" | base64 -d | sha256sum | cut -c1-32 | tr '0-9a-f' 'a-p')"

mkdir -p "$dir"
manifest="$dir/com.morvik.tavinel.plugin.json"
/usr/bin/python3 - "$manifest" "$host" "$id" <<'PY'
import json, sys
manifest, program, extension = sys.argv[1:]
with open(manifest, "w") as out:
    json.dump({"name": "com.morvik.tavinel.plugin",
               "description": "Tavinel plug-ins for pages (tvplugin-host)",
               "path": program,
               "type": "stdio",
               "allowed_origins": ["chrome-extension://%s/" % extension]}, out, indent=2)
    out.write("\n")
PY
echo "installed $manifest for chrome-extension://$id/"
