#!/bin/bash
# openssl s_server and s_client, both with tvengine, on one GOST suite: the client checks the
# chain and the host name, then 1.5 MiB go each way. With a client key type the server demands
# and verifies the client's certificate.
# usage: self_test.sh <tvengine.so> <suite> <server key type> [<client key type>]
source "$(dirname "$0")/../../support/tls-lib.sh"
ENGINE=$1
SUITE=$2
SRV=$3
CLI=${4:-}

make_pki
make_bulk "$W/up"
make_bulk "$W/down.src"
port=$(free_port)
sserver_args "$ENGINE" "$port" "$SUITE" "$SRV"
sclient_args "$ENGINE" "$port" "$SUITE" "$CLI"
if [ -n "$CLI" ]; then
    SSERVER_ARGS+=(-Verify 1 -verify_return_error -CAfile "$PKI/ca.crt")
fi

held_fifo "$W/server-in" 4
spawn openssl s_server "${SSERVER_ARGS[@]}" <"$W/server-in" >"$W/server.out" 2>"$W/server.log"
server=$LAST_PID
wait_listen "$port" "$server" "$W/server.log"
spawn openssl s_client "${SCLIENT_ARGS[@]}" <"$W/up" >"$W/client.out" 2>"$W/client.log"
client=$LAST_PID
spawn cat "$W/down.src" >&4

wait_size "$W/server.out" "$BULK" "$server" "$W/server.log" "$W/client.log"
wait_size "$W/client.out" "$BULK" "$client" "$W/client.log" "$W/server.log"
stop "$client"
stop "$server"

check_sclient_log "$W/client.log" "$SUITE"
cmp -s "$W/up" "$W/server.out" || fail "data to the server differ"
cmp -s "$W/down.src" "$W/client.out" || fail "data to the client differ"
echo "s_client <-> s_server on $SUITE ($SRV server${CLI:+, $CLI client}): ok"
