# Helpers of the GOST TLS tests (sourced by bash scripts): a private network namespace with only
# loopback, a work folder, servers stopped at exit, free ports, and bulk transfers checked byte
# for byte. Waits are bounded only so that a hung peer fails the test; nothing measures time.

# Re-run the calling script in its own network namespace (gnutls-serv binds 0.0.0.0).
if [ -z "${TV_TLS_NETNS:-}" ]; then
    TV_TLS_NETNS=1 exec unshare -n bash "$0" "$@"
fi
set -euo pipefail
ip link set lo up

TLS_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "${TV_TEST_TMP:-/tmp}"
W=$(mktemp -d "${TV_TEST_TMP:-/tmp}/tls.XXXXXX")
chmod 700 "$W"
TLS_PIDS=()

tls_cleanup() {
    local p
    for p in "${TLS_PIDS[@]}"; do
        kill "$p" 2>/dev/null || true
    done
    for p in "${TLS_PIDS[@]}"; do
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$W"
}
trap tls_cleanup EXIT
trap 'exit 1' TERM INT

# Prints the logs named and fails.
fail() {
    local msg=$1
    shift
    local f
    for f in "$@"; do
        [ -f "$f" ] && { echo "--- $(basename "$f")"; tail -n 30 "$f"; }
    done
    echo "FAIL: $msg"
    exit 1
}

# A TCP port nobody listens on in this namespace.
free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 40000))
        if ! ss -Hltn "sport = :$port" | grep -q .; then
            echo "$port"
            return
        fi
    done
}

# Runs a command in the background and remembers it for clean-up; its pid goes into LAST_PID.
# Standard input is passed on explicitly (a background job would otherwise read /dev/null); the
# held fifo ends (fds 4-6) are not inherited, so closing them here gives their readers EOF.
spawn() {
    "$@" <&0 4>&- 5>&- 6>&- &
    LAST_PID=$!
    TLS_PIDS+=("$LAST_PID")
}

# Waits until someone listens on the port, or the process (pid) has died. log: shown on failure.
wait_listen() {  # port pid log
    local i
    for i in $(seq 1 300); do
        if ss -Hltn "sport = :$1" | grep -q .; then
            return 0
        fi
        kill -0 "$2" 2>/dev/null || fail "server exited before listening" "$3"
        sleep 0.1
    done
    fail "server does not listen on $1" "$3"
}

# Waits until file reaches size bytes (or more); stops early when pid is gone and the file is
# still short. Extra arguments are logs to show on failure.
wait_size() {  # file size pid logs...
    local file=$1 size=$2 pid=$3
    shift 3
    local i have
    for i in $(seq 1 1200); do
        have=$(stat -c %s "$file" 2>/dev/null || echo 0)
        [ "$have" -ge "$size" ] && return 0
        if ! kill -0 "$pid" 2>/dev/null; then
            have=$(stat -c %s "$file" 2>/dev/null || echo 0)
            [ "$have" -ge "$size" ] && return 0
            fail "peer ended after $have of $size bytes into $(basename "$file")" "$@"
        fi
        sleep 0.1
    done
    fail "only $have of $size bytes into $(basename "$file")" "$@"
}

# Waits until a process has ended by itself.
wait_exit() {  # pid logs...
    local pid=$1 i
    shift
    for i in $(seq 1 300); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    fail "process did not end" "$@"
}

# Stops one remembered process.
stop() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# A fifo held open for writing by this shell (fd 4, 5 or 6), so the reader sees end of input only
# when the shell closes that fd.
held_fifo() {  # path fd
    mkfifo "$1"
    eval "exec $2<>\"\$1\""
}

# 1.5 MiB of random text lines (gnutls-serv --echo handles text only); its size goes into BULK.
make_bulk() {  # file
    head -c $((9 * 128 * 1024)) /dev/urandom | base64 -w 76 >"$1"
    BULK=$(stat -c %s "$1")
}

# The test PKI (certtool, made now).
make_pki() {
    sh "$TLS_HERE/make-gost-pki.sh" "$W/pki"
    PKI=$W/pki
}

# openssl s_server with the engine on one suite, one connection, serving the test PKI's
# certificate of a key type; its arguments go into the array SSERVER_ARGS.
sserver_args() {  # engine port suite server-key-type
    SSERVER_ARGS=(-engine "$1" -accept "127.0.0.1:$2" -naccept 1 -tls1_2 -cipher "$3"
        -cert "$PKI/srv-$4.crt" -key "$PKI/srv-$4.key" -quiet)
}

# openssl s_client with the engine on one suite, checking the server's chain and host name; with
# a client key type it presents that certificate. Its arguments go into the array SCLIENT_ARGS.
sclient_args() {  # engine port suite [client-key-type]
    SCLIENT_ARGS=(-engine "$1" -connect "127.0.0.1:$2" -tls1_2 -cipher "$3"
        -CAfile "$PKI/ca.crt" -verify_return_error -verify_hostname localhost -brief -ign_eof)
    if [ -n "${4:-}" ]; then
        SCLIENT_ARGS+=(-cert "$PKI/cli-$4.crt" -key "$PKI/cli-$4.key")
    fi
}

# s_client's log shows the suite negotiated and the server's chain verified.
check_sclient_log() {  # log suite
    grep -q "Ciphersuite: $2" "$1" || fail "suite not negotiated" "$1"
    grep -q 'Verification: OK' "$1" || fail "server chain not verified" "$1"
}

GNUTLS_GOST_PRIORITY='NORMAL:-VERS-TLS1.3:+GOST-ALL'
