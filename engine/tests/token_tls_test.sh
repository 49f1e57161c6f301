#!/bin/bash
# GOST TLS 1.2 (suite 0xC102) from libssl with tvengine, where the client key is a key pair on the
# software token wrapped by the engine, against gnutls-serv --echo that requires and verifies
# the client certificate (issued by certtool for the token's public key).
# usage: token_tls_test.sh <token_tls_client> <softtoken module> <softtoken-util> <test support dir>
#                          <server key type> <token key type> [<token parameter set OID>]
source "$4/tls-lib.sh"
CLIENT=$1
MODULE=$2
UTIL=$3
SRV=$5
TYPE=$6
PARAMSET=${7:-}
SUITE=IANA-GOST2012-GOST8912-GOST8912

make_pki
export TV_SOFTTOKEN_DIR=$W/tokens
mkdir -p "$TV_SOFTTOKEN_DIR"
export TOKEN_PIN=12345678
"$UTIL" create --slot 0 --label tls --so-pin 87654321 --pin-env TOKEN_PIN >/dev/null
"$UTIL" gen-gost --slot 0 --pin-env TOKEN_PIN --type "$TYPE" ${PARAMSET:+--paramset "$PARAMSET"} \
    --id 01 --label tls --exchange >/dev/null
TOKEN=(--module "$MODULE" --pin-env TOKEN_PIN --id 01)

"$CLIENT" pubkey "${TOKEN[@]}" --out "$W/token.pub" 2>"$W/client.log" \
    || fail "the token key's public half cannot be written" "$W/client.log"
cat >"$W/token.tmpl" <<TMPL
cn = "Tavinel Token Client"
expiration_days = 30
tls_www_client
signing_key
encryption_key
TMPL
certtool --generate-certificate --no-text --load-pubkey "$W/token.pub" \
    --load-ca-certificate "$PKI/ca.crt" --load-ca-privkey "$PKI/ca.key" \
    --template "$W/token.tmpl" --outfile "$W/token.crt" >"$W/certtool.log" 2>&1 \
    || fail "certtool cannot certify the token key" "$W/certtool.log"

port=$(free_port)
spawn gnutls-serv --port "$port" --echo --priority "$GNUTLS_GOST_PRIORITY" \
    --x509cafile "$PKI/ca.crt" --x509certfile "$PKI/srv-$SRV.crt" --x509keyfile "$PKI/srv-$SRV.key" \
    --require-client-cert --verify-client-cert >"$W/server.log" 2>&1
server=$LAST_PID
wait_listen "$port" "$server" "$W/server.log"

timeout 120 "$CLIENT" connect "${TOKEN[@]}" --port "$port" --ca "$PKI/ca.crt" \
    --cert "$W/token.crt" >"$W/client.log" 2>&1 \
    || fail "the handshake or the echo failed" "$W/client.log" "$W/server.log"
stop "$server"

grep -q "Ciphersuite: $SUITE" "$W/client.log" || fail "suite not negotiated" "$W/client.log"
grep -q 'echoed' "$W/client.log" || fail "no echo" "$W/client.log"
grep -q 'Tavinel Token Client' "$W/server.log" \
    || fail "gnutls-serv saw no client certificate" "$W/server.log"
echo "token $TYPE client ($SRV server) <-> gnutls-serv: ok"
