#!/usr/bin/env bash
# The main job: install, build, and run the demo on the built-in software token.
set -eEuo pipefail
# A standard stream that is closed reads or writes as /dev/null, as in the project's programs:
# the input then counts as none, and no file a step opens takes its number.
[ -e /proc/self/fd/0 ] || exec </dev/null
[ -e /proc/self/fd/1 ] || exec >/dev/null
[ -e /proc/self/fd/2 ] || exec 2>/dev/null
usage="usage: demo.sh [FILE]
Installs the Debian packages that are missing (scripts/packages.txt), builds the demo's programs
into build/ and runs each deliverable on FILE (default: standard input, or a sample text when
nothing is piped). \"--\" may come before a FILE whose name starts with \"-\"."
# The command line is checked before anything is installed or built.
case "${1:-}" in
    -h | --help) printf '%s\n' "$usage"; exit 0 ;;
    --) shift ;;
    -?*) printf 'demo.sh: unknown option %s\n%s\n' "$1" "$usage" >&2; exit 2 ;;
esac
if [ $# -gt 1 ]; then
    printf 'demo.sh: one FILE at most\n%s\n' "$usage" >&2
    exit 2
fi
if [ $# -eq 1 ] && { [ ! -f "$1" ] || [ ! -r "$1" ]; }; then
    echo "demo.sh: $1 is not a readable file" >&2
    exit 1
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
# The programs the steps below run; the tests are left to scripts/test.sh.
targets="tvcrypt softtoken softtoken-util tvgost_module tvgost-token tvengine tvlink host_gen_py"
targets="$targets tvplugin-host"

current="starting"
step() {
    current="$1"
    echo
    echo "== $1"
}
trap 'echo "demo: FAILED in the step \"$current\" (exit status $?): $BASH_COMMAND" >&2' ERR
# The browser and tvlink steps go on to the end when one fails; the demo then exits with 1.
failed_steps=()
step_failed() {
    local status=$?
    echo "demo: FAILED: the step \"$current\" (exit status $status)" >&2
    failed_steps+=("$current")
}

echo "Tavinel PKI demo: the first build takes about 30 CPU-minutes, about 5 minutes on 8 free cores"
echo "(25 minutes on 4 cores of a loaded machine); later runs rebuild only what changed. It installs"
echo "what is missing, builds the demo's programs into build/, then runs each deliverable."

step "Installing the Debian packages of scripts/packages.txt (what is missing)"
bash "$root/scripts/setup.sh"

# The build's own output goes to a log; shown are ninja's status lines "[n/total]" as one line per
# tenth of the work, and the lines from a failed command on. (Read line by line in bash: awk may
# wait for a whole block of input before it shows anything.)
show_build() {
    local line shown=0 failed=0 tenth
    while IFS= read -r line; do
        if [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\  ]] && [ "${BASH_REMATCH[2]}" -gt 0 ]; then
            tenth=$((10 * BASH_REMATCH[1] / BASH_REMATCH[2]))
            if [ "$tenth" -gt "$shown" ]; then
                shown=$tenth
                echo "build: $((10 * tenth))% (${BASH_REMATCH[1]} of ${BASH_REMATCH[2]} steps)"
            fi
            continue
        fi
        case $line in "FAILED:"* | "ninja: build stopped"* | "CMake Error"*) failed=1 ;; esac
        if [ "$failed" = 1 ] || [[ $line == *"error:"* ]]; then echo "$line"; fi
    done
    if [ "$failed" = 1 ]; then
        echo "build: failed; the whole output is in $build/demo-build.log"
    elif [ "$shown" -lt 10 ]; then
        echo "build: up to date"
    fi
}
step "Building the demo's programs into $build (the whole output goes to $build/demo-build.log)"
mkdir -p "$build"
if ! BUILD_TARGETS="$targets" bash "$root/scripts/build.sh" "$build" 2>&1 |
    tee "$build/demo-build.log" | show_build; then
    echo "demo: FAILED: the build of the demo's programs (see $build/demo-build.log)" >&2
    exit 1
fi
tool="$build/crypt/tvcrypt"
work="$(mktemp -d)"
chmod 700 "$work"
trap 'rm -rf "$work"' EXIT
echo "The files the steps make (keys, tokens, signatures) go to a scratch folder removed at exit."
current="reading the input"
input="${1:-}"
# A FILE named like an option (given after "--") reaches the tools as a path.
case "$input" in -*) input="./$input" ;; esac
if [ -z "$input" ]; then
    input="$work/input.txt"
    if [ ! -t 0 ]; then
        cat >"$input"
    fi
    # Nothing piped (a terminal, or an empty stream as under CI): a sample text, since an empty
    # input leaves nothing to embed in the CMS signature.
    if [ ! -s "$input" ]; then
        echo "The quick brown fox jumps over the lazy dog" >"$input"
    fi
fi

step "GOST digests of $( [ -n "${1:-}" ] && echo "$1" || echo 'the input' ) through tv_crypt"
"$tool" digest "$input"
if command -v rhash >/dev/null; then
    echo "-- the same digests by rhash (--gost12-256, --gost12-512, --gost94-cryptopro):"
    rhash --gost12-256 --gost12-512 --gost94-cryptopro \
        --printf '%{gost12-256}\n%{gost12-512}\n%{gost94-cryptopro}\n' "$input"
fi

step "Kuznyechik and Magma CTR through tv_crypt (key in a 0600 file)"
head -c 32 /dev/urandom | xxd -p -c 64 >"$work/key.hex"
chmod 600 "$work/key.hex"
"$tool" encrypt --cipher kuznyechik-ctr --key-file "$work/key.hex" --iv 0011223344556677 "$input" "$work/input.kuz"
"$tool" encrypt --cipher magma-ctr --key-file "$work/key.hex" --iv 00112233 "$input" "$work/input.mgm"
for cipher in kuznyechik-ctr:0011223344556677:kuz magma-ctr:00112233:mgm; do
    IFS=: read -r name iv ext <<<"$cipher"
    "$tool" decrypt --cipher "$name" --key-file "$work/key.hex" --iv "$iv" "$work/input.$ext" "$work/back.$ext"
    if cmp -s "$input" "$work/back.$ext"; then echo "$name: encrypted and decrypted back unchanged"; fi
done

step "GOST R 34.10-2012 (256-bit) signature of the input through tv_crypt"
# The key files live in the demo's scratch folder, which goes at exit: named by their file names.
"$tool" genkey "$work/key.priv" "$work/key.pub" | sed "s|$work/||g"
"$tool" sign "$work/key.priv" "$input" "$work/input.sig"
echo "signature r||s: $(cat "$work/input.sig")"
"$tool" verify "$work/key.pub" "$input" "$work/input.sig"

step "The software token (libtvpkcs11onyx.so) with a GOST key pair and certificate"
export TV_SOFTTOKEN_DIR="$work/tokens"
util="$build/softtoken/softtoken-util"
module="$build/softtoken/libtvpkcs11onyx.so"
export DEMO_SO_PIN=87654321 DEMO_PIN=12345678
"$util" create --slot 0 --label "Demo token" --so-pin-env DEMO_SO_PIN --pin-env DEMO_PIN
"$util" gen-gost --slot 0 --pin-env DEMO_PIN --type 2012-256 --id 01 --label demo --exchange \
    --cert "Demo user" --cert-out "$work/demo-cert.pem" >/dev/null
pkcs11-tool --module "$module" -L 2>/dev/null | sed -n '1,12p'
echo "-- the token's certificate, verified by GnuTLS:"
certtool --verify --load-ca-certificate "$work/demo-cert.pem" --infile "$work/demo-cert.pem" 2>&1 | grep -m1 -E 'Verified|Not verified' || true

# An engine as openssl loads it, and its algorithms each named once (openssl's own list names a
# MAC twice: among the digests and again among the key types).
show_engine() {
    local listing
    listing="$(openssl engine -c "$1" 2>/dev/null)"
    printf '%s\n' "$listing" | sed -n '2p'
    echo "its algorithms: $(printf '%s\n' "$listing" | sed -n '3p' | tr -d '[] ' | tr ',' '\n' |
        awk '!seen[$0]++' | paste -sd ',' | sed 's/,/, /g')"
}

step "The GOST engine tvgost in the openssl command line"
show_engine "$build/engines/gost/tvgost.so"
openssl dgst -engine "$build/engines/gost/tvgost.so" -md_gost12_256 "$input" 2>/dev/null

step "A GOST key pair made on the software token signs the input through the engine"
export TVGOST_PIN="$DEMO_PIN"
"$build/engines/gost/tvgost-token" keygen --module "$module" --id 02 --type gost2012_256 \
    --pubout "$work/token-key.pub.pem"
"$build/engines/gost/tvgost-token" sign --module "$module" --id 02 --in "$input" --out "$work/input.token.sig"
echo "-- the token's signature, checked in software by openssl with the engine:"
openssl dgst -engine "$build/engines/gost/tvgost.so" -md_gost12_256 -verify "$work/token-key.pub.pem" \
    -signature "$work/input.token.sig" "$input" 2>/dev/null

step "tvengine: a GOST certificate, a CMS signature and a GOST TLS 1.2 connection in OpenSSL 3"
engine="$build/engine/tvengine.so"
show_engine "$engine"
openssl req -engine "$engine" -x509 -newkey gost2012_256 -pkeyopt paramset:B -nodes -days 30 \
    -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$work/engine.key" -out "$work/engine.crt" 2>/dev/null
openssl cms -sign -engine "$engine" -binary -nodetach -in "$input" -signer "$work/engine.crt" \
    -inkey "$work/engine.key" -outform DER -out "$work/input.p7" 2>/dev/null
echo "-- the engine's CMS signature of the input, checked by GnuTLS:"
certtool --p7-verify --load-ca-certificate "$work/engine.crt" --inder --infile "$work/input.p7" 2>&1 |
    grep -m1 'Signature status' || true
port=$((20000 + RANDOM % 40000))
openssl s_server -engine "$engine" -accept "127.0.0.1:$port" -naccept 1 -tls1_2 -www \
    -cipher IANA-GOST2012-GOST8912-GOST8912 -cert "$work/engine.crt" -key "$work/engine.key" \
    >/dev/null 2>&1 &
server=$!
for _ in $(seq 1 50); do
    ss -Hltn "sport = :$port" | grep -q . && break
    sleep 0.1
done
echo "-- GnuTLS's client against openssl s_server with the engine (suite 0xC102):"
printf 'GET / HTTP/1.0\r\n\r\n' | timeout 20 gnutls-cli --priority 'NORMAL:-VERS-TLS1.3:+GOST-ALL' \
    --x509cafile "$work/engine.crt" -p "$port" 127.0.0.1 2>&1 |
    grep -m2 -E '^- Description|^- Status: The certificate is trusted' || true
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true

step "tvlink: the native-messaging host, spoken to as the extension does, and its GOST TLS proxy"
# The site: openssl s_server with the engine's certificate for localhost, asking for a client
# certificate (the token's); tvlink trusts the site's certificate through its ROOT store.
mkdir -p "$work/stores/ROOT" "$work/stores/CA"
cp "$work/engine.crt" "$work/stores/ROOT/"
site=$((20000 + RANDOM % 40000))
openssl s_server -engine "$engine" -accept "127.0.0.1:$site" -naccept 1 -tls1_2 -www \
    -cipher LEGACY-GOST2012-GOST8912-GOST8912 -cert "$work/engine.crt" -key "$work/engine.key" \
    -Verify 1 -CAfile "$work/demo-cert.pem" >/dev/null 2>&1 &
server=$!
for _ in $(seq 1 50); do
    ss -Hltn "sport = :$site" | grep -q . && break
    sleep 0.1
done
TV_CERT_STORE_DIR="$work/stores" TV_SYSTEM_CA_DIR="" \
    /usr/bin/python3 "$root/scripts/tvlink-demo.py" "$build/host/main/tvlink" \
    "$build/host/gen/gen-py" "$site" || step_failed
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
step "A page in headless Chromium uses npTavinelPlugin through the extension and tvplugin-host"
page_demo=(/usr/bin/python3 "$root/browser/tests/page_demo.py" "$build/browser/tvplugin-host/tvplugin-host")
if unshare -n true 2>/dev/null; then
    # Only loopback: nothing the browser does leaves the machine.
    unshare -n bash -c 'ip link set lo up && exec "$@"' page-demo "${page_demo[@]}" || step_failed
else
    "${page_demo[@]}" || step_failed
fi

echo
if [ ${#failed_steps[@]} -gt 0 ]; then
    echo "demo: ${#failed_steps[@]} step(s) failed: $(printf '"%s" ' "${failed_steps[@]}")"
fi
echo "How to use each deliverable: README.md, one section each; the details are in docs/."
[ ${#failed_steps[@]} -eq 0 ] || exit 1
