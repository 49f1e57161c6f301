#!/bin/bash
# Standalone mode from the stock openssl command line, as a user drives it: an OpenSSL
# configuration file loads tvengine.so as a dynamic engine and points it at a PKCS#11 module;
# keys come by pkcs11: URI with the PIN in a file written by echo. RSA on SoftHSM2 is checked by
# openssl without the engine; GOST on the software token by the engine's software verification
# and nettle, a certificate made on the token by certtool; RSA and ECDSA keys of the software
# token sign through the engine as SoftHSM2's do; random comes from the token. Settings that cannot
# be honoured stop the engine, naming themselves.
# usage: standalone_cli_test.sh <tvengine.so> <softtoken module> <softtoken-util> <nettle_gost_verify>
set -euo pipefail
ENGINE=$1
SOFTTOKEN=$2
UTIL=$3
NETTLE_VERIFY=$4
mkdir -p "${TV_TEST_TMP:-/tmp}"
W=$(mktemp -d "${TV_TEST_TMP:-/tmp}/standalone.XXXXXX")
chmod 700 "$W"
trap 'rm -rf "$W"' EXIT
umask 077

fail() {
    echo "FAIL: $1"
    [ -f "$W/log" ] && tail -n 20 "$W/log"
    exit 1
}

# An OpenSSL configuration with the engine section (no pkcs11_path when the module is empty);
# extra lines go into the section.
config() {  # file module [lines...]
    local file=$1 module=$2
    shift 2
    {
        echo "openssl_conf = openssl_init"
        echo "[openssl_init]"
        echo "engines = engine_section"
        echo "[engine_section]"
        echo "tvengine = tvengine_section"
        echo "[tvengine_section]"
        echo "dynamic_path = $ENGINE"
        [ -z "$module" ] || echo "pkcs11_path = $module"
        for line in "$@"; do echo "$line"; done
        echo "init = 1"
    } >"$file"
}

head -c 100000 /dev/urandom >"$W/data"

# --- RSA on SoftHSM2 ---
export SOFTHSM2_CONF=$W/softhsm2.conf
mkdir -p "$W/softhsm"
printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$W/softhsm" >"$SOFTHSM2_CONF"
softhsm2-util --init-token --free --label "rsa tok" --so-pin 87654321 --pin 123456 >/dev/null
P11="pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --login --pin 123456"
$P11 --keypairgen --key-type rsa:2048 --id 01 --label "rsa key" >/dev/null 2>&1
$P11 --read-object --type pubkey --id 01 -o "$W/rsa.der" >/dev/null 2>&1
OPENSSL_CONF=/dev/null openssl pkey -pubin -inform DER -in "$W/rsa.der" -out "$W/rsa.pub"
echo 123456 >"$W/rsa.pin"
config "$W/rsa.cnf" /usr/lib/softhsm/libsofthsm2.so
openssl dgst -sha256 -binary "$W/data" >"$W/data.sha256"
OPENSSL_CONF=$W/rsa.cnf openssl pkeyutl -engine tvengine -keyform engine \
    -inkey "pkcs11:token=rsa%20tok;object=rsa%20key?pin-source=file:$W/rsa.pin" \
    -sign -pkeyopt digest:sha256 -in "$W/data.sha256" -out "$W/rsa.sig" >"$W/log" 2>&1 \
    || fail "RSA signing with the SoftHSM2 key"
OPENSSL_CONF=/dev/null openssl pkeyutl -verify -pubin -inkey "$W/rsa.pub" -pkeyopt digest:sha256 \
    -in "$W/data.sha256" -sigfile "$W/rsa.sig" >"$W/log" 2>&1 \
    || fail "openssl does not verify the token's RSA signature"
echo "RSA on SoftHSM2: ok"

# --- GOST on the software token ---
export TV_SOFTTOKEN_DIR=$W/softtoken
mkdir -p "$TV_SOFTTOKEN_DIR"
"$UTIL" create --slot 0 --label "gost tok" --so-pin 87654321 --pin 12345678 >/dev/null
"$UTIL" gen-gost --slot 0 --pin 12345678 --type 2012-256 --id 02 --label "gost key" >/dev/null
echo 12345678 >"$W/gost.pin"
config "$W/gost.cnf" "$SOFTTOKEN" "rand_token = pkcs11:token=gost%20tok" "enable_rand = yes"
GOST_URI="pkcs11:token=gost%20tok;object=gost%20key"
head -c 32 /dev/urandom >"$W/hash"
OPENSSL_CONF=$W/gost.cnf openssl pkeyutl -engine tvengine -keyform engine \
    -inkey "$GOST_URI?pin-source=file:$W/gost.pin" -sign -in "$W/hash" -out "$W/gost.sig" \
    >"$W/log" 2>&1 || fail "GOST signing with the software token's key"
[ "$(stat -c %s "$W/gost.sig")" = 64 ] || fail "a GOST R 34.10-2012-256 signature has 64 bytes"
# The public half, loaded without PIN (a public key never logs in).
OPENSSL_CONF=$W/gost.cnf openssl pkey -engine tvengine -inform engine -pubin -in "$GOST_URI" \
    -pubout -out "$W/gost.pub" >"$W/log" 2>&1 || fail "the token's public key does not load"
OPENSSL_CONF=/dev/null openssl pkey -engine "$ENGINE" -pubin -in "$W/gost.pub" -outform DER \
    -out "$W/gost.der" >"$W/log" 2>&1 || fail "the public key does not convert"
OPENSSL_CONF=/dev/null openssl pkeyutl -engine "$ENGINE" -verify -pubin -inkey "$W/gost.pub" \
    -in "$W/hash" -sigfile "$W/gost.sig" >"$W/log" 2>&1 \
    || fail "the engine's software side does not verify the token's signature"
"$NETTLE_VERIFY" "$W/gost.der" "$W/hash" "$W/gost.sig" || fail "nettle does not verify it"
echo "GOST on the software token: ok"

OPENSSL_CONF=$W/gost.cnf openssl req -engine tvengine -keyform engine \
    -key "$GOST_URI?pin-source=file:$W/gost.pin" -new -x509 -days 30 -subj "/CN=Token key" \
    -out "$W/gost.crt" >"$W/log" 2>&1 || fail "openssl req with the token key"
certtool --verify --load-ca-certificate "$W/gost.crt" --infile "$W/gost.crt" >"$W/log" 2>&1 \
    || fail "certtool does not verify the certificate signed on the token"
echo "certificate signed on the token: ok"

# --- RSA and ECDSA on the software token: it computes them with OpenSSL inside this process,
# where tvengine is the default for keys; openssl without the engine checks the signatures. ---
P11S="pkcs11-tool --module $SOFTTOKEN --login --pin 12345678"
$P11S --keypairgen --key-type rsa:2048 --id 03 --label "soft rsa" >"$W/log" 2>&1 \
    || fail "RSA key generation on the software token"
$P11S --keypairgen --key-type EC:prime256v1 --id 04 --label "soft ec" >"$W/log" 2>&1 \
    || fail "EC key generation on the software token"
for id in 03 04; do
    $P11S --read-object --type pubkey --id $id -o "$W/soft$id.der" >/dev/null 2>&1
    OPENSSL_CONF=/dev/null openssl pkey -pubin -inform DER -in "$W/soft$id.der" \
        -out "$W/soft$id.pub" || fail "public key $id from the software token"
done
for case in "rsa-pkcs1 soft%20rsa 03" "rsa-pss soft%20rsa 03 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:-1" \
            "ecdsa soft%20ec 04"; do
    set -- $case
    name=$1 object=$2 id=$3
    shift 3
    OPENSSL_CONF=$W/gost.cnf openssl pkeyutl -engine tvengine -keyform engine \
        -inkey "pkcs11:token=gost%20tok;object=$object?pin-source=file:$W/gost.pin" \
        -sign -pkeyopt digest:sha256 "$@" -in "$W/data.sha256" -out "$W/$name.sig" \
        >"$W/log" 2>&1 || fail "$name signing with the software token's key"
    OPENSSL_CONF=/dev/null openssl pkeyutl -verify -pubin -inkey "$W/soft$id.pub" \
        -pkeyopt digest:sha256 "$@" -in "$W/data.sha256" -sigfile "$W/$name.sig" >"$W/log" 2>&1 \
        || fail "openssl does not verify the software token's $name signature"
done
echo "RSA PKCS#1, RSA-PSS and ECDSA on the software token: ok"

random=$(OPENSSL_CONF=$W/gost.cnf openssl rand -engine tvengine -hex 16 2>"$W/log") \
    || fail "openssl rand with the token's random"
[[ $random =~ ^[0-9a-f]{32}$ ]] || fail "random output: $random"
echo "random from the token: ok"

# --- Settings that cannot be honoured: OpenSSL drops the errors of its configuration file and goes
# on, so the engine refuses to start, naming the setting, its value and the loader's reason; a
# token random that cannot be had fails rather than leave OpenSSL's own in its place. ---
for case in "$W/no-such-module.so|cannot open shared object file" "$W|Is a directory" \
            "$ENGINE|undefined symbol: C_GetFunctionList"; do
    path=${case%%|*} cause=${case#*|}
    config "$W/bad.cnf" "$path"
    if OPENSSL_CONF=$W/bad.cnf openssl pkey -engine tvengine -inform engine -pubin -in "$GOST_URI" \
        -pubout >"$W/log" 2>&1; then
        fail "a key loaded with pkcs11_path = $path"
    fi
    grep -q "pkcs11_path = $path: .*$cause" "$W/log" || fail "no reason given for pkcs11_path = $path"
done
config "$W/rand.cnf" "$SOFTTOKEN" "rand_token = pkcs11:token=no%20such%20token" "enable_rand = yes"
if OPENSSL_CONF=$W/rand.cnf openssl rand -engine tvengine -hex 16 >"$W/log" 2>&1; then
    fail "openssl rand answered without the token asked for"
fi
grep -q "could_not_find_token:.*rand_token = pkcs11:token=no%20such%20token" "$W/log" \
    || fail "no reason given for the token random"
# A misspelled setting, and settings that need one that is missing, are named in the errors.
refused() {  # what expected-text openssl-arguments...
    local what=$1 expected=$2
    shift 2
    if OPENSSL_CONF=$W/named.cnf openssl "$@" >"$W/log" 2>&1; then
        fail "$what: openssl succeeded"
    fi
    grep -q -- "$expected" "$W/log" || fail "$what: the errors do not say \"$expected\""
}
PUBKEY=(pkey -engine tvengine -inform engine -pubin -in "$GOST_URI" -pubout)
RAND=(rand -engine tvengine -hex 16)
config "$W/named.cnf" "" "pkcs11_patth = $SOFTTOKEN"
refused "a misspelled setting" "wrong_ctrl:.*pkcs11_patth: no such setting" "${PUBKEY[@]}"
config "$W/named.cnf" ""
refused "no module" "no_pkcs11_library_loaded:.*:pkcs11_path is not set" "${PUBKEY[@]}"
config "$W/named.cnf" "" "rand_token = pkcs11:token=gost%20tok" "enable_rand = yes"
refused "a token random without module" \
    "rand_token = pkcs11:token=gost%20tok: pkcs11_path is not set" "${RAND[@]}"
config "$W/named.cnf" "$SOFTTOKEN" "enable_rand = yes"
refused "random without token" "session_not_set:.*enable_rand = yes: rand_token is not set" \
    "${RAND[@]}"
# A URI as p11tool prints it, with the object's type: the attribute the engine does not take is
# named.
config "$W/named.cnf" "$SOFTTOKEN"
refused "a URI with type=" "wrong_uri:.*type: not an attribute of the path" \
    pkey -engine tvengine -inform engine -pubin -in "$GOST_URI;type=public" -pubout
echo "settings that cannot be honoured: ok"

# Forms of the settings' names that are not the names, values OpenSSL hands on as none (EMPTY), a
# module path that is not absolute and a token random never switched on: the engine does not start
# ("openssl rand -engine" would go on with OpenSSL's own random), naming the setting.
mkdir -p "$W/sub"
ln -s "$SOFTTOKEN" "$W/sub/module.so"
unavailable() {  # what expected-text module [lines...]
    local what=$1 expected=$2 module=$3
    shift 3
    config "$W/start.cnf" "$module" "$@"
    (cd "$W" && OPENSSL_CONF=$W/start.cnf openssl engine -tt tvengine) >"$W/log" 2>&1 || true
    grep -q "\[ unavailable \]" "$W/log" || fail "$what: the engine starts"
    grep -q -- "$expected" "$W/log" || fail "$what: the errors do not say \"$expected\""
}
TOKEN_URI="pkcs11:token=gost%20tok"
unavailable "rand-token" "rand-token: no such setting" "$SOFTTOKEN" \
    "rand-token = $TOKEN_URI" "enable_rand = yes"
unavailable "enable-rand" "enable-rand: no such setting" "$SOFTTOKEN" \
    "rand_token = $TOKEN_URI" "enable-rand = yes"
unavailable "rand_token = EMPTY" "rand_token: no value" "$SOFTTOKEN" \
    "rand_token = EMPTY" "enable_rand = yes"
unavailable "enable_rand = EMPTY" "enable_rand: no value" "$SOFTTOKEN" \
    "rand_token = $TOKEN_URI" "enable_rand = EMPTY"
unavailable "rand_token alone" "rand_token = $TOKEN_URI: enable_rand is not set" "$SOFTTOKEN" \
    "rand_token = $TOKEN_URI"
unavailable "pkcs11_path = EMPTY" "pkcs11_path: no value" "" "pkcs11_path = EMPTY"
unavailable "a relative pkcs11_path" "pkcs11_path = sub/module.so: not an absolute path" "" \
    "pkcs11_path = sub/module.so"
# The same after "default_algorithms", which starts the engine while OpenSSL still reads the
# section: the setting is refused at once and the engine stops, named.
unavailable "enable_rand = maybe after the start" "enable_rand = maybe" "$SOFTTOKEN" \
    "default_algorithms = ALL" "enable_rand = maybe"
unavailable "rand-token after the start" "rand-token: no such setting" "$SOFTTOKEN" \
    "default_algorithms = ALL" "rand-token = $TOKEN_URI"
unavailable "a relative pkcs11_path after the start" \
    "pkcs11_path = sub/module.so: not an absolute path" "" \
    "default_algorithms = ALL" "pkcs11_path = sub/module.so"
echo "settings the engine cannot take: ok"

# The engine lists its settings as OpenSSL lists any engine's commands.
OPENSSL_CONF=$W/gost.cnf openssl engine -vvv tvengine >"$W/log" 2>&1 || fail "openssl engine -vvv"
for setting in "enable_rand: Enable rand method" "pkcs11_path: Path to PKCS#11 library" \
               "rand_token: Rand token URI"; do
    grep -q "$setting" "$W/log" || fail "openssl engine -vvv does not list $setting"
done
echo "settings listed: ok"
