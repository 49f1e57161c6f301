#!/usr/bin/env bash
# GOST TLS 1.2 bulk throughput on suite 0xC102 through the openssl command: s_server -engine
# tvengine streams N MiB to s_client -engine tvengine over loopback (in its own network
# namespace). Then tls_bench gives the same connection in-process for libssl+tvengine and for
# GnuTLS on both ends (GnuTLS's gnutls-cli reads at well under 1 MB/s and gnutls-serv has no
# streaming mode, so GnuTLS is measured through its library), and the ratios are printed.
# Usage: run-tls-cli-bench.sh [build-dir] [MiB]   (root: unshare -n)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
mib="${2:-64}"
if [ -z "${TV_TLS_NETNS:-}" ]; then
    cmake --build "$build" --target tvengine tls_bench >/dev/null
    TV_TLS_NETNS=1 exec unshare -n bash "$0" "$build" "$mib"
fi
ip link set lo up
engine="$build/engine/tvengine.so"
suite=IANA-GOST2012-GOST8912-GOST8912
work="$(mktemp -d)"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$work"' EXIT

sh "$root/tests/support/make-gost-pki.sh" "$work/pki"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/data"
size=$(stat -c %s "$work/data")
port=4433

mkfifo "$work/server-in"
exec 4<>"$work/server-in"
openssl s_server -engine "$engine" -accept "127.0.0.1:$port" -naccept 1 -tls1_2 -cipher "$suite" \
    -cert "$work/pki/srv-gost12-256.crt" -key "$work/pki/srv-gost12-256.key" -quiet \
    <"$work/server-in" >/dev/null 2>"$work/server.log" 4>&- &
pids+=($!)
until ss -Hltn "sport = :$port" | grep -q .; do sleep 0.05; done

# The handshake first (s_client prints its summary), then the timed stream.
openssl s_client -engine "$engine" -connect "127.0.0.1:$port" -tls1_2 -cipher "$suite" \
    -CAfile "$work/pki/ca.crt" -brief -ign_eof </dev/null >"$work/out" 2>"$work/client.log" 4>&- &
client=$!
pids+=($client)
until grep -q "Ciphersuite: $suite" "$work/client.log"; do
    kill -0 "$client" 2>/dev/null || { cat "$work/client.log" "$work/server.log"; exit 1; }
    sleep 0.05
done
start=$(date +%s.%N)
cat "$work/data" >&4 &
pids+=($!)
while [ "$(stat -c %s "$work/out")" -lt "$size" ]; do
    kill -0 "$client" 2>/dev/null || { echo "s_client ended early"; exit 1; }
    sleep 0.02
done
end=$(date +%s.%N)
cli=$(/usr/bin/python3 -c "print(f'{$size / 1e6 / ($end - $start):.1f}')")
echo "openssl s_server -> s_client (tvengine both ends), $mib MiB on 0xC102: $cli MB/s"

"$build/bench/tls_bench" --benchmark_min_time=2 | tee "$work/inproc"
read -r ours gnutls < <(sed -n 's/.*openssl+tvengine \([0-9.]*\), gnutls \([0-9.]*\),.*/\1 \2/p' "$work/inproc")
/usr/bin/python3 -c "print(f'openssl CLI / GnuTLS in-process: {$cli / $gnutls:.2f}; libssl+tvengine / GnuTLS in-process: {$ours / $gnutls:.2f}')"
