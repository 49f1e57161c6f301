#!/bin/bash
# Installs the build into a staging folder (DESTDIR) under another prefix, then uses what was
# installed as the system would: stock openssl loads both engines from the engines folder below the
# prefix by their short names and computes with them; each Chromium manifest names its installed
# host, which runs from there with its libraries beside it, and only its extension; p11-kit's
# module file names the installed software token, which pkcs11-tool loads with a token that the
# installed softtoken-util made; the programs run from the programs' folder. Nothing is written
# outside the prefix, and tvlink's manifest is written only when an extension is named for it.
# usage: install_test.sh <build folder>
set -euo pipefail
build=$1
mkdir -p "${TV_TEST_TMP:-/tmp}"
W=$(mktemp -d "${TV_TEST_TMP:-/tmp}/install.XXXXXX")
trap 'rm -rf "$W"' EXIT
fail() {
    echo "FAIL: $*"
    [ -f "$W/log" ] && tail -n 20 "$W/log"
    exit 1
}
stage=$W/stage
prefix=/opt/tavinel-test
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >"$W/log" 2>&1 || fail "cmake --install"
outside=$(find "$stage" -path "$stage$prefix" -prune -o ! -type d -print)
[ -z "$outside" ] || fail "files outside the prefix: $outside"
below() {  # the system folder of another program ($1) as the same path below the prefix
    echo "$stage$prefix/${1#/usr/}"
}
manifests=$stage$prefix/etc/chromium/native-messaging-hosts
[ -f "$manifests/com.morvik.tavinel.plugin.json" ] || fail "no manifest for tvplugin-host"
[ ! -e "$manifests/com.morvik.tvlink.json" ] || fail "tvlink's manifest lets an extension in by default"
grep -q "Not installed: tvlink's host manifest" "$W/log" || fail "the missing manifest not told"

# The engines, by short name, from the staged engines folder of the stock openssl.
OPENSSL_ENGINES=$(below "$(pkg-config --variable=enginesdir libcrypto)")
export OPENSSL_ENGINES OPENSSL_CONF=/dev/null
echo "a short document" >"$W/doc"
for engine in tvengine tvgost; do
    openssl engine -t "$engine" >"$W/log" 2>&1 && grep -q '\[ available \]' "$W/log" \
        || fail "openssl does not load the installed $engine by its name"
    openssl dgst -engine "$engine" -md_gost12_256 "$W/doc" >"$W/$engine.dgst" 2>"$W/log" \
        || fail "a digest through the installed $engine"
done
[ "$(cut -d' ' -f2 "$W/tvengine.dgst")" = "$(cut -d' ' -f2 "$W/tvgost.dgst")" ] \
    || fail "the two engines' digests differ"
unset OPENSSL_ENGINES OPENSSL_CONF

# The hosts, as the installed manifests name them.
extension_id() {
    # shellcheck source=scripts/native-messaging-host.sh
    . "$TV_SOURCE_DIR/scripts/native-messaging-host.sh"
    nm_extension_id "$TV_SOURCE_DIR/browser/$1/manifest.json"
}
# An installation that names the tests' extension for tvlink: the same install step, given it.
DESTDIR=$stage cmake -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DTV_TVLINK_EXTENSION_ID="$(extension_id tvlink-test-extension)" \
    -P "$build/cmake_install.cmake" >"$W/log" 2>&1 || fail "the install step naming tvlink's extension"
outside=$(find "$stage" -path "$stage$prefix" -prune -o ! -type d -print)
[ -z "$outside" ] || fail "files outside the prefix: $outside"
field() {  # manifest key
    /usr/bin/python3 -c 'import json,sys; v = json.load(open(sys.argv[1]))[sys.argv[2]]
print(v if isinstance(v, str) else " ".join(v))' "$1" "$2"
}
for host in "com.morvik.tvlink tvlink tvlink-test-extension" \
            "com.morvik.tavinel.plugin tvplugin-host extension"; do
    read -r name program extension <<<"$host"
    manifest=$manifests/$name.json
    [ -f "$manifest" ] || fail "no manifest $name"
    [ "$(field "$manifest" name)" = "$name" ] || fail "$name: name"
    path=$(field "$manifest" path)
    [[ $path == "$prefix"/*/tavinel/"$program" ]] || fail "$name names $path"
    [ "$(field "$manifest" allowed_origins)" = "chrome-extension://$(extension_id "$extension")/" ] \
        || fail "$name lets another extension start the host"
    "$stage$path" --version | grep -q "^$program (Tavinel) " || fail "the installed $program"
done
libexec=$(dirname "$stage$(field "$manifests/com.morvik.tvlink.json" path)")
for library in libnpTavinelPlugin.so libnpQuorvex.so libtvpkcs11onyx.so; do
    [ -f "$libexec/$library" ] || fail "$library is not beside the hosts"
done
[ -f "$stage$prefix/share/tavinel/extension/manifest.json" ] || fail "the extension"

# The software token through p11-kit's module file.
module_file=$(below "$(pkg-config --variable=p11_module_configs p11-kit-1)")/tvpkcs11onyx.module
module=$(sed -n 's/^module: *//p' "$module_file")
[ "$(dirname "$stage$module")" = "$libexec" ] || fail "the module file names $module"
export TV_SOFTTOKEN_DIR=$W/tokens
"$stage$prefix/bin/softtoken-util" create --slot 0 --label staged --so-pin 87654321 >"$W/log" 2>&1 \
    || fail "the installed softtoken-util"
pkcs11-tool --module "$stage$module" -L >"$W/log" 2>&1 && grep -q 'token label *: staged' "$W/log" \
    || fail "pkcs11-tool does not load the installed token"

for program in tvcrypt softtoken-util tvgost-token; do
    "$stage$prefix/bin/$program" --version | grep -q "^$program (Tavinel) " \
        || fail "the installed $program"
done
echo "installed: ok"
