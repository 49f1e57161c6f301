#!/bin/bash
# gnutls-cli against openssl s_server with tvengine on suite 0xC102
# (IANA-GOST2012-GOST8912-GOST8912): GnuTLS checks the chain and the address, then 1.5 MiB go
# each way (s_server's input to the client, the client's input to s_server's output).
# usage: gnutls_client_test.sh <tvengine.so> <server key type>
source "$(dirname "$0")/../../support/tls-lib.sh"
ENGINE=$1
SRV=$2
SUITE=IANA-GOST2012-GOST8912-GOST8912
GNUTLS_CLIENT_PRIORITY='NONE:+VERS-TLS1.2:+GOST28147-TC26Z-CNT:+GOST28147-TC26Z-IMIT:+VKO-GOST-12:+SIGN-GOSTR341012-256:+SIGN-GOSTR341012-512:+GROUP-GC256B:+GROUP-GC512A:+COMP-NULL:+CTYPE-X509'

make_pki
make_bulk "$W/up"
cp "$W/up" "$W/up.src"
make_bulk "$W/down.src"
port=$(free_port)

held_fifo "$W/server-in" 4
sserver_args "$ENGINE" "$port" "$SUITE" "$SRV"
spawn openssl s_server "${SSERVER_ARGS[@]}" <"$W/server-in" >"$W/server.out" 2>"$W/server.log"
server=$LAST_PID
wait_listen "$port" "$server" "$W/server.log"

held_fifo "$W/client-in" 5
spawn gnutls-cli 127.0.0.1 --port "$port" --priority "$GNUTLS_CLIENT_PRIORITY" \
    --x509cafile "$PKI/ca.crt" --logfile="$W/client.log" \
    <"$W/client-in" >"$W/client.out" 2>"$W/client.err"
client=$LAST_PID

spawn cat "$W/up.src" >&5
spawn cat "$W/down.src" >&4
wait_size "$W/server.out" "$BULK" "$server" "$W/server.log" "$W/client.log"
wait_size "$W/client.out" "$BULK" "$client" "$W/client.log" "$W/client.err" "$W/server.log"
exec 5>&-   # end of gnutls-cli's input: it closes the session and writes out its log
wait_exit "$client" "$W/client.log"
stop "$server"

grep -q 'Description: (TLS1.2-X.509)-(VKO-GOST-12)-(GOST28147-TC26Z-CNT)-(GOST28147-TC26Z-IMIT)' \
    "$W/client.log" || fail "GOST suite not negotiated" "$W/client.log"
grep -q 'The certificate is trusted' "$W/client.log" || fail "chain not trusted" "$W/client.log"
cmp -s "$W/up.src" "$W/server.out" || fail "data to the server differ"
cmp -s "$W/down.src" "$W/client.out" || fail "data to the client differ"
echo "gnutls-cli <-> s_server ($SRV): ok"
