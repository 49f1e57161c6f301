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

case "$tvlink" in
    /*) ;;
    *) tvlink="$PWD/$tvlink" ;;
esac
if [ ! -x "$tvlink" ]; then
    echo "install-tvlink-host.sh: $tvlink is not an executable program (build first)" >&2
    exit 1
fi
if [ -z "$id" ]; then
    # The id of an extension with a "key": SHA-256 of the public key, first 32 hex digits
    # written with the letters a-p.
    key="$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["key"])' \
        "$root/browser/tvlink-test-extension/manifest.json")"
    id="$(printf '%s' "$key" | base64 -d | sha256sum | cut -c1-32 | tr '0-9a-f' 'a-p')"
fi
if ! [[ "$id" =~ ^[a-p]{32}$ ]]; then
    echo "install-tvlink-host.sh: $id is not an extension id" >&2
    exit 1
fi

mkdir -p "$dir"
manifest="$dir/com.morvik.tvlink.json"
/usr/bin/python3 - "$manifest" "$tvlink" "$id" <<'PY'
import json, sys
manifest, program, extension = sys.argv[1:]
with open(manifest, "w") as out:
    json.dump({"name": "com.morvik.tvlink",
               "description": "Tavinel tvlink: tokens and the GOST TLS proxy",
               "path": program,
               "type": "stdio",
               "allowed_origins": ["chrome-extension://%s/" % extension]}, out, indent=2)
    out.write("\n")
PY
echo "installed $manifest for chrome-extension://$id/"
