#!/usr/bin/env bash
# wrk through the local proxy to a TLS upstream, next to wrk straight at the same upstream over TLS:
# 1 and 64 connections, small and 1 MiB answers. Prints requests/s, MB/s, their ratios and the
# proxy's memory after each run. Usage: run-proxy-bench.sh [build-dir] [seconds per run]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
seconds="${2:-5}"
cmake --build "$build" --target proxy_bench_host proxy_bench_upstream >/dev/null
work="$(mktemp -d)"
trap 'exec 3>&- 4>&- 5<&- 6<&- 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
secret="$(head -c 32 /dev/urandom | base64)"

mkfifo "$work/up-in" "$work/up-out" "$work/px-in" "$work/px-out"
(cd "$work" && TV_TEST_TMP="$work" "$build/bench/proxy_bench_upstream" <"$work/up-in" >"$work/up-out") &
exec 3>"$work/up-in" 5<"$work/up-out"
read -r _ upstream _ ca <&5
"$build/bench/proxy_bench_host" "$ca" "$upstream" "$secret" <"$work/px-in" >"$work/px-out" &
exec 4>"$work/px-in" 6<"$work/px-out"
read -r _ proxy <&6

# The request wrk sends to the proxy: the absolute target and the proxy secret.
proxy_script() {
    cat >"$work/proxy.lua" <<LUA
wrk.path = "http://localhost:$upstream$1"
wrk.headers["X-Tvlink-Proxy-Auth"] = "$secret"
wrk.headers["Host"] = "localhost:$upstream"
LUA
}

# Prints "<requests/s> <MB/s>" of one wrk run.
run_wrk() {
    wrk "$@" | /usr/bin/python3 -c '
import re, sys
text = sys.stdin.read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
value, unit = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", text).groups()
scale = {"B": 1 / 2**20, "KB": 1 / 1024, "MB": 1, "GB": 1024}[unit]
print(f"{rps:.1f} {float(value) * scale:.2f}")'
}

memory() {
    echo >&4
    read -r line <&6
    echo "$line"
}

echo "proxy memory at start: $(memory)"
printf '%-5s %-8s %12s %12s %12s %12s %8s %8s  %s\n' conns answer "direct rq/s" "proxy rq/s" "direct MB/s" "proxy MB/s" "rq ratio" "MB ratio" "proxy memory after run"
for conns in 1 64; do
    threads=$((conns == 1 ? 1 : 2))
    for path in /size/100 /size/1048576; do
        label=$([ "$path" = /size/100 ] && echo 100B || echo 1MiB)
        read -r drps dmbs < <(run_wrk -t"$threads" -c"$conns" -d"${seconds}s" "https://127.0.0.1:$upstream$path")
        proxy_script "$path"
        read -r prps pmbs < <(run_wrk -t"$threads" -c"$conns" -d"${seconds}s" -s "$work/proxy.lua" "http://127.0.0.1:$proxy/")
        ratio_r=$(/usr/bin/python3 -c "print(f'{$prps / $drps:.2f}')")
        ratio_m=$(/usr/bin/python3 -c "print(f'{$pmbs / $dmbs:.2f}' if $dmbs else 'n/a')")
        printf '%-5s %-8s %12s %12s %12s %12s %8s %8s  %s\n' "$conns" "$label" "$drps" "$prps" "$dmbs" "$pmbs" "$ratio_r" "$ratio_m" "$(memory)"
    done
done
