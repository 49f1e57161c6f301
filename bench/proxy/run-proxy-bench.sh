#!/usr/bin/env bash
# wrk through the local proxy to an outside TLS upstream (Debian's nginx, started here on a
# loopback port with a throw-away certificate), next to what a user would run instead for "plain
# HTTP locally, TLS to the site" (Debian's stunnel4 in client mode) and wrk straight at the same
# upstream over TLS, in the same run: 1 and 64 connections, 100 B and 1 MiB answers. Prints
# requests/s and MB/s of each, the proxy/stunnel and proxy/direct ratios, processor time per
# request, and the resident memory of the proxy and of stunnel sampled every half second during
# each run and over repeated runs. Each cell runs PROXY_BENCH_ROUNDS rounds (3) of the three side
# by side and prints medians. PROXY_BENCH_THREADS sets the proxy's I/O threads.
# Then a GOST upstream: GnuTLS's gnutls-serv on suite 0xC102 (the one GOST suite GnuTLS speaks),
# reached through a second proxy with tvlink's own keeper and tvengine and its test-only setting
# TVLINK_TEST_IANA_GOST_SUITE=1, next to the same GOST TLS client straight at gnutls-serv
# (proxy_bench_gost_load: wrk has no GOST; it makes a connection per request, as gnutls-serv
# closes after each answer, with a full handshake each time, and again resuming its session as
# the proxy does), with how many of the proxy's connections gnutls-serv reports resumed. Runs in
# a network namespace of its own (gnutls-serv binds every address).
# Then floods: the browser's request latency (p50/p95/p99/max) while PROXY_BENCH_FLOOD (10,000)
# connections without the secret hold a fresh proxy until its header deadline tears them down,
# and while they are reopened for PROXY_BENCH_FLOOD_SECONDS (20).
# Also the system calls a small request costs the proxy and stunnel (strace).
# PROXY_BENCH_PARTS picks parts: "tls syscalls gost memory flood" (all, the default);
# PROXY_BENCH_FLOOD_PREFIX runs the flood's proxy under a command (such as
# "prlimit --nofile=4096:4096" for a lower connection cap).
# Usage: run-proxy-bench.sh [build-dir] [seconds per run]
if [ -z "${PROXY_BENCH_NETNS:-}" ]; then
    PROXY_BENCH_NETNS=1 exec unshare -n bash "$0" "$@"
fi
set -euo pipefail
ip link set lo up
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
seconds="${2:-5}"
rounds="${PROXY_BENCH_ROUNDS:-3}"
stunnel="$(command -v stunnel4 || command -v stunnel || true)"
[ -n "$stunnel" ] || { echo "stunnel4 is not installed (scripts/packages.txt)" >&2; exit 1; }
nginx="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$nginx" ] || { echo "nginx is not installed (scripts/packages.txt)" >&2; exit 1; }
parts=" ${PROXY_BENCH_PARTS:-tls syscalls gost memory flood} "
part() { [[ "$parts" == *" $1 "* ]]; }
if part syscalls && ! command -v strace >/dev/null; then
    echo "strace is not installed (scripts/packages.txt)" >&2
    exit 1
fi
cmake --build "$build" --target proxy_bench_host proxy_bench_gost_load proxy_bench_flood >/dev/null
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
work="$(mktemp -d)"
pids=()
cleanup() {
    exec 3>&- 4>&- 5<&- 6<&- 8>&- 9<&- 2>/dev/null || true
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
secret="$(head -c 32 /dev/urandom | base64)"
free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The outside upstream: nginx over TLS 1.2 with a throw-away CA and a certificate for localhost,
# serving the answers as static files.
ca="$work/ca.pem"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=bench-ca \
    -keyout "$work/ca.key" -out "$ca" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
    -keyout "$work/site.key" -out "$work/site.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n' >"$work/site.ext"
openssl x509 -req -in "$work/site.csr" -CA "$ca" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
    -extfile "$work/site.ext" -out "$work/site.pem" 2>/dev/null
mkdir -p "$work/www/size" "$work/nginx-tmp"
head -c 100 /dev/zero | tr '\0' a >"$work/www/size/100"
head -c 1048576 /dev/zero | tr '\0' a >"$work/www/size/1048576"
# nginx's workers may run as another user (nobody, when started by root).
chmod 711 "$work"
chmod -R a+rX "$work/www"
upstream=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_requests 100000000;
    client_body_temp_path $work/nginx-tmp;
    proxy_temp_path $work/nginx-tmp;
    fastcgi_temp_path $work/nginx-tmp;
    uwsgi_temp_path $work/nginx-tmp;
    scgi_temp_path $work/nginx-tmp;
    server {
        listen 127.0.0.1:$upstream ssl;
        ssl_certificate $work/site.pem;
        ssl_certificate_key $work/site.key;
        ssl_protocols TLSv1.2;
        root $work/www;
    }
}
CONF
"$nginx" -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" &
pids+=($!)
for _ in $(seq 100); do
    (exec 7<>"/dev/tcp/127.0.0.1/$upstream") 2>/dev/null && break
    sleep 0.05
done

for size in 100 1048576; do
    got=$(curl -s --cacert "$ca" --resolve "localhost:$upstream:127.0.0.1" -o /dev/null -w '%{http_code} %{size_download}' "https://localhost:$upstream/size/$size")
    [ "$got" = "200 $size" ] || { echo "nginx answers /size/$size with: $got" >&2; exit 1; }
done

mkfifo "$work/px-in" "$work/px-out"
"$build/bench/proxy_bench_host" "$ca" "$upstream" "$secret" <"$work/px-in" >"$work/px-out" 2>"$work/proxy.log" &
proxy_pid=$!
exec 4>"$work/px-in" 6<"$work/px-out"
read -r _ proxy <&6

# stunnel in client mode on the same upstream, verifying it as the proxy does.
tunnel=$(free_port)
cat >"$work/stunnel.conf" <<CONF
foreground = yes
pid =
debug = 3
[up]
client = yes
accept = 127.0.0.1:$tunnel
connect = 127.0.0.1:$upstream
CAfile = $ca
verifyChain = yes
checkHost = localhost
CONF
"$stunnel" "$work/stunnel.conf" 2>"$work/stunnel.log" &
stunnel_pid=$!
pids+=("$stunnel_pid")
for _ in $(seq 100); do
    (exec 7<>"/dev/tcp/127.0.0.1/$tunnel") 2>/dev/null && break
    sleep 0.05
done

# The requests wrk sends: to the proxy the absolute target and the secret, to stunnel the path.
proxy_script() {
    cat >"$work/proxy.lua" <<LUA
wrk.path = "http://localhost:$upstream$1"
wrk.headers["X-Tvlink-Proxy-Auth"] = "$secret"
wrk.headers["Host"] = "localhost:$upstream"
LUA
    cat >"$work/tunnel.lua" <<LUA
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

rss_kb() {
    awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo "?"
}

# Samples the resident memory of a process every half second until stopped; the file gets one
# figure (KiB) per line.
sample_rss() {
    while kill -0 "$1" 2>/dev/null; do
        rss_kb "$1" >>"$2"
        sleep 0.5
    done
}

# "start→end (max)" in MiB of a sample file and the figure before the run.
rss_summary() {
    /usr/bin/python3 - "$1" "$2" <<'PY'
import sys
before = sys.argv[1]
values = [int(v) for v in open(sys.argv[2]).read().split() if v.isdigit()]
mib = lambda kb: f"{int(kb) / 1024:.1f}"
if not values or not before.isdigit():
    print("n/a")
else:
    print(f"{mib(before)}→{mib(values[-1])} (max {mib(max(values))})")
PY
}

# Processor time (user + system) a process has used, in clock ticks.
cpu_ticks() {
    awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0
}

# Runs wrk once while sampling a process's memory; prints "<rq/s> <MB/s> <cpu ms per request>
# <memory summary>".
measured_run() {
    local pid=$1 samples="$work/rss-$RANDOM"
    shift
    local before ticks
    before=$(rss_kb "$pid")
    ticks=$(cpu_ticks "$pid")
    : >"$samples"
    sample_rss "$pid" "$samples" &
    local sampler=$!
    local result
    result=$(run_wrk "$@")
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    rss_kb "$pid" >>"$samples"
    local cpu
    cpu=$(/usr/bin/python3 -c "import sys; t, hz, rps, s = map(float, sys.argv[1:]); print(f'{t / hz * 1000 / max(rps * s, 1):.3f}')" \
        "$(($(cpu_ticks "$pid") - ticks))" "$(getconf CLK_TCK)" "${result%% *}" "$seconds")
    echo "$result $cpu $(rss_summary "$before" "$samples")"
}

median() {
    /usr/bin/python3 -c "import statistics, sys; v = [float(x) for x in sys.argv[1:] if x != 'n/a']; print(f'{statistics.median(v):.{3 if v and max(v) < 10 else 1}f}' if v else 'n/a')" "$@"
}

# Collects "<cell> <value>" for a goal and prints, at the end of its table, whether each cell
# met it: goal_note <label> <least value> <cell=value ...>.
goal_note() {
    /usr/bin/python3 - "$@" <<'PY'
import sys
label, least = sys.argv[1], float(sys.argv[2])
cells = [c.rsplit("=", 1) for c in sys.argv[3:]]
short = [f"{name} at {float(v):.2f}, short by {(1 - float(v) / least) * 100:.0f} %" for name, v in cells
         if v != "n/a" and float(v) < least]
print(f"goal {label} >= {least:g}: " + ("met in every cell" if not short else
      "met in " + str(len(cells) - len(short)) + " of " + str(len(cells)) + " cells; falls short: " + "; ".join(short)))
PY
}

ratio() {
    /usr/bin/python3 -c "import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print(f'{a / b:.2f}' if b else 'n/a')" "$1" "$2"
}

if part tls; then
    echo "proxy memory at start: $(rss_kb "$proxy_pid") KiB, stunnel: $(rss_kb "$stunnel_pid") KiB"
    echo "each run ${seconds} s, ${rounds} rounds a cell (medians); memory in MiB of the last round: before→after (max during the run)"
    echo "cpu: processor time of the proxy and of stunnel per request, in ms"
    printf '%-5s %-6s %11s %11s %11s %9s %9s %9s %9s %8s %8s  %-26s %s\n' conns answer "direct rq/s" "stunnel" "proxy" \
        "px/st rq" "px/dir rq" "px/st MB" "px/dir MB" "px cpu" "st cpu" "proxy memory" "stunnel memory"
    st_goal=()
    for conns in 1 64; do
        threads=$((conns == 1 ? 1 : 2))
        for path in /size/100 /size/1048576; do
            label=$([ "$path" = /size/100 ] && echo 100B || echo 1MiB)
            load=(-t"$threads" -c"$conns" -d"${seconds}s")
            proxy_script "$path"
            # Each round runs the three side by side; ratios are taken within a round, and the
            # medians over the rounds are printed.
            d_rps=() s_rps=() p_rps=() r_st=() r_dir=() m_st=() m_dir=() p_cpu=() s_cpu=()
            for _ in $(seq "$rounds"); do
                read -r drps dmbs < <(run_wrk "${load[@]}" "https://127.0.0.1:$upstream$path")
                read -r srps smbs scpu smem < <(measured_run "$stunnel_pid" "${load[@]}" -s "$work/tunnel.lua" "http://127.0.0.1:$tunnel$path")
                read -r prps pmbs pcpu pmem < <(measured_run "$proxy_pid" "${load[@]}" -s "$work/proxy.lua" "http://127.0.0.1:$proxy/")
                d_rps+=("$drps") s_rps+=("$srps") p_rps+=("$prps") p_cpu+=("$pcpu") s_cpu+=("$scpu")
                r_st+=("$(ratio "$prps" "$srps")") r_dir+=("$(ratio "$prps" "$drps")")
                m_st+=("$(ratio "$pmbs" "$smbs")") m_dir+=("$(ratio "$pmbs" "$dmbs")")
            done
            printf '%-5s %-6s %11s %11s %11s %9s %9s %9s %9s %8s %8s  %-26s %s\n' "$conns" "$label" \
                "$(median "${d_rps[@]}")" "$(median "${s_rps[@]}")" "$(median "${p_rps[@]}")" \
                "$(median "${r_st[@]}")" "$(median "${r_dir[@]}")" "$(median "${m_st[@]}")" "$(median "${m_dir[@]}")" \
                "$(median "${p_cpu[@]}")" "$(median "${s_cpu[@]}")" "$pmem" "$smem"
            echo "      px/st rq of each round: ${r_st[*]}"
            st_goal+=("${conns}x${label}=$(median "${r_st[@]}")")
        done
    done
    goal_note "proxy/stunnel requests" 1.0 "${st_goal[@]}"
fi

if part gost; then
    # The GOST upstream: gnutls-serv serving each answer size on a port of its own, with the test
    # PKI's GOST R 34.10-2012-256 server certificate; the second proxy trusts the PKI's CA through the
    # trust store folder and presents the PKI's client certificate (gnutls-serv asks for none).
    sh "$root/tests/support/make-gost-pki.sh" "$work/gost-pki"
    mkdir -p "$work/gost-store/ROOT" "$work/gost-store/CA"
    cp "$work/gost-pki/ca.crt" "$work/gost-store/ROOT/"
    gost_ports=()
    for size in 100 1048576; do
        port=$(free_port)
        gnutls-serv --port "$port" --http --httpdata "$work/www/size/$size" \
            --x509cafile "$work/gost-pki/ca.crt" --x509certfile "$work/gost-pki/srv-gost12-256.crt" \
            --x509keyfile "$work/gost-pki/srv-gost12-256.key" --priority 'NORMAL:-VERS-TLS1.3:+GOST-ALL' \
            >"$work/gnutls-$size.log" 2>&1 &
        pids+=($!)
        gost_ports+=("$port")
    done
    for port in "${gost_ports[@]}"; do
        for _ in $(seq 100); do
            (exec 7<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
            sleep 0.05
        done
    done
    mkfifo "$work/gx-in" "$work/gx-out"
    TV_CERT_STORE_DIR="$work/gost-store" TV_SYSTEM_CA_DIR="" TVLINK_TEST_IANA_GOST_SUITE=1 \
        "$build/bench/proxy_bench_host" "$work/gost-pki/ca.crt" "$(IFS=,; echo "${gost_ports[*]}")" "$secret" \
        gost "$work/gost-pki/cli-gost12-256.key" "$work/gost-pki/cli-gost12-256.crt" \
        <"$work/gx-in" >"$work/gx-out" 2>"$work/gost-proxy.log" &
    gost_proxy_pid=$!
    pids+=("$gost_proxy_pid")
    exec 8>"$work/gx-in" 9<"$work/gx-out"
    read -r _ gost_proxy <&9 || { echo "the GOST proxy did not start:" >&2; cat "$work/gost-proxy.log" >&2; exit 1; }

    # Prints "<rq/s> <MB/s> <proxy cpu ms per request>" of one load run through the GOST proxy.
    gost_proxy_run() {
        local ticks result
        ticks=$(cpu_ticks "$gost_proxy_pid")
        result=$("$build/bench/proxy_bench_gost_load" "$seconds" "$1" plain "$gost_proxy" /size "$2" "$secret")
        local cpu
        cpu=$(/usr/bin/python3 -c "import sys; t, hz, rps, s = map(float, sys.argv[1:]); print(f'{t / hz * 1000 / max(rps * s, 1):.3f}')" \
            "$(($(cpu_ticks "$gost_proxy_pid") - ticks))" "$(getconf CLK_TCK)" "${result%% *}" "$seconds")
        echo "$result $cpu"
    }

    # "<handshakes> <resumed>" that a gnutls-serv log reports so far.
    site_sessions() {
        echo "$(grep -c -- '^- Session ID:' "$1" || true) $(grep -c '^\*\*\* This is a resumed session' "$1" || true)"
    }

    echo "GOST upstream (gnutls-serv, suite 0xC102; a connection per request; load average $(cut -d' ' -f1-3 /proc/loadavg)):"
    echo "the GOST proxy against the same client straight at gnutls-serv over GOST TLS, making a full"
    echo "handshake each time (direct) and resuming its last session (dir-res); the proxy resumes the"
    echo "site's session upstream (medians of ${rounds} rounds)"
    printf '%-5s %-6s %11s %11s %11s %9s %9s %9s %8s\n' conns answer "direct rq/s" "dir-res" "proxy" \
        "px/dir rq" "px/dir MB" "px/d-r rq" "px cpu"
    gost_goal=()
    for conns in 1 64; do
        for i in 0 1; do
            port=${gost_ports[$i]}
            label=$([ "$i" = 0 ] && echo 100B || echo 1MiB)
            site_log="$work/gnutls-$([ "$i" = 0 ] && echo 100 || echo 1048576).log"
            d_rps=() e_rps=() p_rps=() r_rq=() r_mb=() r_res=() p_cpu=() p_resumed=()
            for _ in $(seq "$rounds"); do
                drps="" erps="" prps=""
                read -r drps dmbs < <("$build/bench/proxy_bench_gost_load" "$seconds" "$conns" tls "$port" /size "$work/gost-pki/ca.crt")
                read -r erps _ < <("$build/bench/proxy_bench_gost_load" "$seconds" "$conns" tls-resume "$port" /size "$work/gost-pki/ca.crt")
                read -r handshakes resumed < <(site_sessions "$site_log")
                read -r prps pmbs pcpu < <(gost_proxy_run "$conns" "$port")
                read -r handshakes_after resumed_after < <(site_sessions "$site_log")
                p_resumed+=("$((resumed_after - resumed))/$((handshakes_after - handshakes))")
                [ -n "${drps:-}" ] && [ -n "${erps:-}" ] && [ -n "${prps:-}" ] || { echo "a GOST load run failed" >&2; exit 1; }
                d_rps+=("$drps") e_rps+=("$erps") p_rps+=("$prps") p_cpu+=("$pcpu")
                r_rq+=("$(ratio "$prps" "$drps")") r_mb+=("$(ratio "$pmbs" "$dmbs")") r_res+=("$(ratio "$prps" "$erps")")
            done
            printf '%-5s %-6s %11s %11s %11s %9s %9s %9s %8s\n' "$conns" "$label" "$(median "${d_rps[@]}")" \
                "$(median "${e_rps[@]}")" "$(median "${p_rps[@]}")" "$(median "${r_rq[@]}")" \
                "$(median "${r_mb[@]}")" "$(median "${r_res[@]}")" "$(median "${p_cpu[@]}")"
            echo "      px/dir rq of each round: ${r_rq[*]}; the proxy's connections the site resumed: ${p_resumed[*]}"
            gost_goal+=("${conns}x${label}=$(median "${r_rq[@]}")")
        done
    done
    goal_note "GOST proxy/direct requests" 0.8 "${gost_goal[@]}"
    exec 8>&- 9<&-
fi

# System calls a small request costs: strace counts every call of every thread of the proxy and
# of stunnel during a 1-connection 100 B run (slower under strace, so compare counts, not rates).
syscall_count() {
    local pid=$1 out="$work/strace-$1.txt" requests
    shift
    # -f with the process's id attaches every thread it has and will have.
    strace -c -f -q -o "$out" -p "$pid" &
    local tracer=$!
    sleep 1
    requests=$(wrk -t1 -c1 -d2s "$@" | awk '/requests in/ { print $1 }')
    kill -INT "$tracer" 2>/dev/null || true
    wait "$tracer" 2>/dev/null || true
    /usr/bin/python3 - "$out" "$requests" <<'PY'
import sys
rows = []
for line in open(sys.argv[1]):
    parts = line.split()
    if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
        calls = int(parts[3])
        errors = int(parts[4]) if len(parts) == 6 else 0
        rows.append((calls, errors, parts[-1]))
requests = max(int(sys.argv[2] or 0), 1)
total = sum(c for c, _, _ in rows)
top = ", ".join(f"{name} {c / requests:.2f}" + (f" ({e / requests:.2f} failed)" if e else "")
                for c, e, name in sorted(rows, reverse=True)[:6])
print(f"{total / requests:.1f} ({top})")
PY
}

if part syscalls; then
    proxy_script /size/100
    echo "system calls per request, 1 connection, 100 B answers (under strace):"
    echo "  proxy:   $(syscall_count "$proxy_pid" -s "$work/proxy.lua" "http://127.0.0.1:$proxy/")"
    echo "  stunnel: $(syscall_count "$stunnel_pid" -s "$work/tunnel.lua" "http://127.0.0.1:$tunnel/size/100")"
fi

if part memory; then
    # Memory against the number of requests: the same load again and again on both.
    echo "repeated runs of 64 connections, 1 MiB answers: resident MiB after each run (proxy, stunnel)"
    proxy_script /size/1048576
    for run in 1 2 3 4 5; do
        read -r _ _ _ pmem < <(measured_run "$proxy_pid" -t2 -c64 -d"${seconds}s" -s "$work/proxy.lua" "http://127.0.0.1:$proxy/")
        read -r _ _ _ smem < <(measured_run "$stunnel_pid" -t2 -c64 -d"${seconds}s" -s "$work/tunnel.lua" "http://127.0.0.1:$tunnel/size/1048576")
        echo "  run $run: proxy $pmem, stunnel $smem"
    done
fi

# Floods on a proxy of their own: the browser's latency while peers without the secret hold
# connections until the header deadline (burst), and while they reopen every one the proxy
# closes (reopen).
if part flood; then
    mkfifo "$work/fl-in" "$work/fl-out"
    ${PROXY_BENCH_FLOOD_PREFIX:-} "$build/bench/proxy_bench_host" "$ca" "$upstream" "$secret" <"$work/fl-in" >"$work/fl-out" 2>"$work/flood-proxy.log" &
    flood_proxy_pid=$!
    pids+=("$flood_proxy_pid")
    exec 3>"$work/fl-in" 5<"$work/fl-out"
    read -r _ flood_proxy <&5
    echo "floods of ${PROXY_BENCH_FLOOD:-10000} connections without the secret (load average $(cut -d' ' -f1-3 /proc/loadavg)):"
    echo "the browser's request latency, a request every 10 ms on a new connection and on a kept one"
    "$build/bench/proxy_bench_flood" "$flood_proxy" "$upstream" "$secret" "${PROXY_BENCH_FLOOD:-10000}" \
        "${PROXY_BENCH_FLOOD_SECONDS:-20}"
    echo "load average after the floods: $(cut -d' ' -f1-3 /proc/loadavg); proxy memory $(rss_kb "$flood_proxy_pid") KiB," \
        "error records $(grep -c '^\[error\]' "$work/flood-proxy.log" || true)"
    exec 3>&- 5<&-
fi
echo "proxy memory at end: $(rss_kb "$proxy_pid") KiB, stunnel: $(rss_kb "$stunnel_pid") KiB"
records=$(wc -l <"$work/proxy.log")
echo "proxy log records: $records"
