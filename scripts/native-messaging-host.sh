# shellcheck shell=bash
# Shell functions of the installers of Chromium native-messaging hosts (install-tvlink-host.sh,
# install-tvplugin-host.sh, and `cmake --install` through cmake/TvInstall.cmake): sourced, not run.

# Prints the program's absolute path; fails with a message naming the installer ($1) when it is
# not an executable program.
nm_host_program() {
    local installer="$1" program="$2"
    case "$program" in
        /*) ;;
        *) program="$PWD/$program" ;;
    esac
    if [ ! -x "$program" ]; then
        echo "$installer: $program is not an executable program (build first)" >&2
        return 1
    fi
    printf '%s\n' "$program"
}

# Prints the id of the extension whose manifest.json ($1) holds a "key": SHA-256 of the public
# key, first 32 hex digits written with the letters a-p.
nm_extension_id() {
    local key
    key="$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["key"])' "$1")"
    printf '%s' "$key" | base64 -d | sha256sum | cut -c1-32 | tr '0-9a-f' 'a-p'
}

# Writes the host manifest <folder>/<name>.json that names the program and lets only the one
# extension start it. Arguments: folder, host name, description, program, extension id.
nm_write_host_manifest() {
    local dir="$1" name="$2" description="$3" program="$4" id="$5"
    mkdir -p "$dir"
    /usr/bin/python3 - "$dir/$name.json" "$name" "$description" "$program" "$id" <<'PY'
import json, sys
manifest, name, description, program, extension = sys.argv[1:]
with open(manifest, "w") as out:
    json.dump({"name": name,
               "description": description,
               "path": program,
               "type": "stdio",
               "allowed_origins": ["chrome-extension://%s/" % extension]}, out, indent=2)
    out.write("\n")
PY
    echo "installed $dir/$name.json for chrome-extension://$id/"
}

# The two hosts' manifests, each with its name and description. Arguments: folder, program,
# extension id.
nm_write_tvlink_manifest() {
    nm_write_host_manifest "$1" com.morvik.tvlink \
        "Tavinel tvlink: tokens and the GOST TLS proxy" "$2" "$3"
}
nm_write_plugin_manifest() {
    nm_write_host_manifest "$1" com.morvik.tavinel.plugin \
        "Tavinel plug-ins for pages (tvplugin-host)" "$2" "$3"
}
