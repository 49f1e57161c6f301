# shellcheck shell=bash
# Shell functions of the installers of Chromium native-messaging hosts (install-tvlink-host.sh,
# install-tvplugin-host.sh, and `cmake --install` through cmake/TvInstall.cmake): sourced, not run.

# What is wrong and the usage on standard error, exit 2. Arguments: installer, usage, problem.
nm_usage_error() {
    echo "$1: $3" >&2
    printf '%s\n' "$2" >&2
    exit 2
}

# Stops with a usage error when the option ($3) has no value ($4), or was given before: the last of
# two would win silently. Arguments: installer, usage, then the installer's remaining arguments.
nm_given_options=" "
nm_option_value() {
    local installer="$1" usage="$2"
    shift 2
    if [ $# -lt 2 ] || [ -z "$2" ]; then
        nm_usage_error "$installer" "$usage" "$1 needs a value"
    fi
    case "$nm_given_options" in
        *" $1 "*) nm_usage_error "$installer" "$usage" "$1 given twice" ;;
    esac
    nm_given_options="$nm_given_options$1 "
}

# Stops with a usage error when anything follows the "--" that ends the options; the installers
# take no other arguments. Arguments: installer, usage, then the arguments after "--".
nm_options_end() {
    local installer="$1" usage="$2"
    shift 2
    if [ $# -gt 0 ]; then
        nm_usage_error "$installer" "$usage" "unexpected argument $1"
    fi
}

# Prints the program's absolute path; fails with a message naming the installer ($1) when it is
# not an executable program (a folder is executable too, but no program).
nm_host_program() {
    local installer="$1" program="$2"
    case "$program" in
        /*) ;;
        *) program="$PWD/$program" ;;
    esac
    if [ -d "$program" ]; then
        echo "$installer: $program is a folder, not a program" >&2
        return 1
    fi
    if [ ! -f "$program" ] || [ ! -x "$program" ]; then
        echo "$installer: $program is not an executable program (build first)" >&2
        return 1
    fi
    printf '%s\n' "$program"
}

# Prints the user's Chromium host-manifest folder: under $XDG_CONFIG_HOME when that is an absolute
# path (a relative one is ignored, as the XDG rules say and the plug-ins do), else under ~/.config;
# fails with a message naming the installer ($1) when neither is set (a relative HOME, which would
# put the manifest under the current folder, counts as none).
nm_default_manifest_folder() {
    local installer="$1" config
    case "${XDG_CONFIG_HOME:-}" in
        /*) config="$XDG_CONFIG_HOME" ;;
        *)
            case "${HOME:-}" in
                /*) ;;
                "")
                    echo "$installer: HOME is not set; name the browser's host-manifest folder with --dir" >&2
                    return 1
                    ;;
                *)
                    echo "$installer: HOME ($HOME) is not an absolute path; name the browser's" \
                        "host-manifest folder with --dir" >&2
                    return 1
                    ;;
            esac
            config="$HOME/.config"
            ;;
    esac
    printf '%s\n' "$config/chromium/NativeMessagingHosts"
}

# Prints the id of the extension whose manifest.json ($1) holds a "key": SHA-256 of the public
# key, first 32 hex digits written with the letters a-p.
nm_extension_id() {
    local key
    key="$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["key"])' "$1")"
    printf '%s' "$key" | base64 -d | sha256sum | cut -c1-32 | tr '0-9a-f' 'a-p'
}

# Writes the host manifest <folder>/<name>.json that names the program and lets only the one
# extension start it: mode 0644, in folders made 0755, whatever the umask (the browser reads it;
# only its owner may change which program it starts). The manifest is written to a new file
# beside it and renamed over it: what was there (a link too) is replaced, never written through,
# and a failure leaves it as it was and is told in one line. Arguments: installer, folder, host name, description,
# program, extension id.
nm_write_host_manifest() {
    local installer="$1" dir="$2" name="$3" description="$4" program="$5" id="$6"
    /usr/bin/python3 - "$installer" "$dir/$name.json" "$name" "$description" "$program" "$id" <<'PY'
import json, os, sys, tempfile
installer, manifest, name, description, program, extension = sys.argv[1:]
# The manifest is JSON, UTF-8 text: a path of other bytes cannot be written into it (the browser
# would look for another file). The decoder is strict: no byte past U+10FFFF, no surrogate, no
# overlong form.
try:
    os.fsencode(program).decode("utf-8")
except UnicodeDecodeError:
    sys.exit("%s: the program's path %s is not UTF-8 text, which a host manifest cannot name"
             % (installer, os.fsencode(program).decode("utf-8", "replace")))
os.umask(0o022)
try:
    os.makedirs(os.path.dirname(manifest), exist_ok=True)
except OSError as e:
    sys.exit("%s: cannot make %s: %s" % (installer, os.path.dirname(manifest), e.strerror))
if os.path.isdir(manifest) and not os.path.islink(manifest):
    sys.exit("%s: %s is a folder" % (installer, manifest))
try:
    fd, temporary = tempfile.mkstemp(dir=os.path.dirname(manifest),
                                     prefix=os.path.basename(manifest) + ".tmp-")
except OSError as e:
    sys.exit("%s: cannot write %s: %s" % (installer, manifest, e.strerror))
try:
    with os.fdopen(fd, "w") as out:
        os.fchmod(out.fileno(), 0o644)
        json.dump({"name": name,
                   "description": description,
                   "path": program,
                   "type": "stdio",
                   "allowed_origins": ["chrome-extension://%s/" % extension]}, out, indent=2)
        out.write("\n")
        out.flush()
        os.fsync(out.fileno())
    os.replace(temporary, manifest)
except BaseException as e:
    os.unlink(temporary)
    if isinstance(e, OSError):
        sys.exit("%s: cannot write %s: %s" % (installer, manifest, e.strerror))
    raise
PY
    # The manifest is installed: a line that cannot be written (standard output closed or full)
    # is told on standard error and fails nothing, or a script would take it for failed.
    if ! { echo "installed $dir/$name.json for chrome-extension://$id/"; } 2>/dev/null; then
        echo "$installer: cannot write standard output; $dir/$name.json is installed all the same" \
            >&2 2>/dev/null || true
    fi
}

# The two hosts' manifests, each with its name and description. Arguments: folder, program,
# extension id.
nm_write_tvlink_manifest() {
    nm_write_host_manifest install-tvlink-host.sh "$1" com.morvik.tvlink \
        "Tavinel tvlink: tokens and the GOST TLS proxy" "$2" "$3"
}
nm_write_plugin_manifest() {
    nm_write_host_manifest install-tvplugin-host.sh "$1" com.morvik.tavinel.plugin \
        "Tavinel plug-ins for pages (tvplugin-host)" "$2" "$3"
}
