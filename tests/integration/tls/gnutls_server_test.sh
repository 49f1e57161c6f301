#!/bin/bash
# openssl s_client with tvengine against gnutls-serv --echo on suite 0xC102
# (IANA-GOST2012-GOST8912-GOST8912): the handshake with chain and host-name check, then 1.5 MiB
# sent and echoed back. With a client key type, gnutls-serv requires and verifies the client's
# certificate.
# usage: gnutls_server_test.sh <tvengine.so> <server key type> [<client key type>]
source "$(dirname "$0")/../../support/tls-lib.sh"
ENGINE=$1
SRV=$2
CLI=${3:-}
SUITE=IANA-GOST2012-GOST8912-GOST8912

make_pki
make_bulk "$W/up"
port=$(free_port)
sargs=(--port "$port" --echo --priority "$GNUTLS_GOST_PRIORITY" --x509cafile "$PKI/ca.crt"
    --x509certfile "$PKI/srv-$SRV.crt" --x509keyfile "$PKI/srv-$SRV.key")
sclient_args "$ENGINE" "$port" "$SUITE" "$CLI"
if [ -n "$CLI" ]; then
    sargs+=(--require-client-cert --verify-client-cert)
fi

spawn gnutls-serv "${sargs[@]}" >"$W/server.log" 2>&1
server=$LAST_PID
wait_listen "$port" "$server" "$W/server.log"

spawn openssl s_client "${SCLIENT_ARGS[@]}" <"$W/up" >"$W/down" 2>"$W/client.log"
client=$LAST_PID
wait_size "$W/down" "$BULK" "$client" "$W/client.log" "$W/server.log"
stop "$client"
stop "$server"

check_sclient_log "$W/client.log" "$SUITE"
cmp -s "$W/up" "$W/down" || fail "echoed data differ"
if [ -n "$CLI" ]; then
    grep -q 'Tavinel Test Client' "$W/server.log" || fail "gnutls-serv saw no client certificate" \
        "$W/server.log"
fi
echo "s_client ($SRV server${CLI:+, $CLI client}) <-> gnutls-serv: ok"
