# shellcheck shell=bash disable=SC2034,SC2154
# Shared by the load scripts bench/*.sh (sourced, not run): a private work folder,
# processes started in the background and stopped by their PIDs on exit, the service
# and its native sink, a private nginx, and wrk with a machine-readable summary.
#
# Knobs (environment), each with its default:
#   LOAD_SECONDS=10      length of one wrk run
#   LOAD_ROUNDS=3        runs of each side, alternated; the table shows the median
#   LOAD_THREADS=4       wrk threads
#   LOAD_CONNECTIONS=100 wrk connections
#   LOAD_KEEP=0          1 keeps the work folder (logs, configs) and prints its path
#   LOAD_NETNS=1         0 runs in the machine's own network namespace
#
# The service's ports are fixed (HTTP 1239, database 9440). So that a run neither
# collides with the tests nor lets a test's process answer in the service's place, each
# script re-runs itself in a network namespace of its own (unshare --net, as root),
# whose loopback is private. Without that (LOAD_NETNS=0, or not root) do not run these
# scripts while the tests run: they stop at once when either port is taken.

set -euo pipefail

LOAD_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
LOAD_SECONDS=${LOAD_SECONDS:-10}
LOAD_ROUNDS=${LOAD_ROUNDS:-3}
LOAD_THREADS=${LOAD_THREADS:-4}
LOAD_CONNECTIONS=${LOAD_CONNECTIONS:-100}
LOAD_KEEP=${LOAD_KEEP:-0}
LOAD_NETNS=${LOAD_NETNS:-1}
SERVICE_PORT=1239
DATABASE_PORT=9440
# Private ports (nginx) come from here: below the ephemeral range the tests draw from.
LOAD_PORT_FIRST=28400
LOAD_PORT_LAST=28499
ROUTE=/api/v1/metrics/endpoint

load_log() { printf '%s: %s\n' "$LOAD_NAME" "$*" >&2; }
load_die() { printf '%s: ERROR: %s\n' "$LOAD_NAME" "$*" >&2; exit 1; }

LOAD_PIDS=()

load_cleanup() {
    local rc=$? i
    trap - EXIT INT TERM
    for ((i = ${#LOAD_PIDS[@]} - 1; i >= 0; i--)); do
        load_stop_pid "${LOAD_PIDS[i]}"
    done
    if [[ -n "${LOAD_AFTER_STOP:-}" ]]; then eval "$LOAD_AFTER_STOP" || true; fi
    if [[ "$LOAD_KEEP" == 1 ]]; then
        load_log "work folder kept: $LOAD_WORK"
    elif [[ -n "${LOAD_WORK:-}" && -d "$LOAD_WORK" ]]; then
        rm -rf "$LOAD_WORK"
    fi
    exit "$rc"
}

# load_init NAME "$@": moves into a private network namespace when it can (running the
# script anew there), checks the build and the tools, makes the work folder and arms
# the clean-up.
load_init() {
    LOAD_NAME=$1
    LOAD_BUILD=${2:-}
    if [[ "$LOAD_NETNS" == 1 && -z "${LOAD_IN_NETNS:-}" ]] && [[ $(id -u) -eq 0 ]] \
        && unshare --net true 2>/dev/null; then
        exec unshare --net -- env LOAD_IN_NETNS=1 bash "$0" "${@:2}"
    fi
    if [[ -n "${LOAD_IN_NETNS:-}" ]]; then
        ip link set lo up || load_die "cannot bring up loopback in the private network namespace"
    fi
    [[ -n "$LOAD_BUILD" ]] || load_die "usage: $LOAD_NAME BUILD_DIR"
    # Relative to the working folder, else to the repository (as run-bench passes it).
    if [[ -d "$LOAD_BUILD" ]]; then
        LOAD_BUILD=$(cd "$LOAD_BUILD" && pwd)
    else
        case "$LOAD_BUILD" in /*) ;; *) LOAD_BUILD="$LOAD_ROOT/$LOAD_BUILD" ;; esac
    fi
    SERVICE_BIN="$LOAD_BUILD/quorvane-metrics"
    SINK_BIN="$LOAD_BUILD/bench/load-native-sink"
    [[ -x "$SERVICE_BIN" ]] || load_die "no $SERVICE_BIN (build the tree first)"
    command -v wrk >/dev/null || load_die "wrk is not installed (apt-get install wrk)"
    LOAD_WORK=$(mktemp -d "/tmp/quorvane-$LOAD_NAME.XXXXXX")
    trap load_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

# Starts "$@" in the background with stdout and stderr to the given files; its PID is
# in LOAD_LAST_PID and is stopped on exit.
load_start() {
    local out=$1 err=$2
    shift 2
    "$@" </dev/null >"$out" 2>"$err" &
    LOAD_LAST_PID=$!
    LOAD_PIDS+=("$LOAD_LAST_PID")
}

load_stop_pid() {  # SIGTERM, SIGKILL after 10 s
    local pid=$1 i
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        # A child of this shell stays a zombie until waited for.
        grep -q '^State:[[:space:]]*Z' "/proc/$pid/status" 2>/dev/null && break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# Stops one PID started by load_start and forgets it.
load_stop() {
    local pid=$1 kept=() p
    load_stop_pid "$pid"
    for p in "${LOAD_PIDS[@]}"; do [[ "$p" == "$pid" ]] || kept+=("$p"); done
    LOAD_PIDS=("${kept[@]}")
}

# Is anything listening on TCP port $1, on any address?
load_port_taken() {
    ss -Htln "sport = :$1" | grep -q .
}

load_wait_port() {  # PORT PID SECONDS: until PORT listens, while PID lives
    local port=$1 pid=$2 deadline=$((SECONDS + $3))
    until load_port_taken "$port"; do
        kill -0 "$pid" 2>/dev/null || return 1
        (( SECONDS < deadline )) || return 1
        sleep 0.05
    done
}

load_free_port() {
    local port
    for ((port = LOAD_PORT_FIRST; port <= LOAD_PORT_LAST; port++)); do
        load_port_taken "$port" || { echo "$port"; return 0; }
    done
    load_die "no free port in $LOAD_PORT_FIRST-$LOAD_PORT_LAST"
}

load_require_fixed_ports_free() {
    local port
    for port in "$@"; do
        load_port_taken "$port" && load_die "port $port is in use (tests running? see: ss -ltnp 'sport = :$port')"
    done
    return 0
}

# The native sink on 9440; sets SINK_PID and SINK_CA.
load_start_sink() {
    [[ -x "$SINK_BIN" ]] || load_die "no $SINK_BIN (configure with -DQUORVANE_BENCH=ON)"
    load_require_fixed_ports_free "$DATABASE_PORT"
    load_start "$LOAD_WORK/sink.out" "$LOAD_WORK/sink.err" "$SINK_BIN" --port "$DATABASE_PORT" --threads "${LOAD_SINK_THREADS:-4}"
    SINK_PID=$LOAD_LAST_PID
    local deadline=$((SECONDS + 10))
    until grep -qx ready "$LOAD_WORK/sink.out" 2>/dev/null; do
        kill -0 "$SINK_PID" 2>/dev/null || load_die "the native sink did not start: $(cat "$LOAD_WORK/sink.err")"
        (( SECONDS < deadline )) || load_die "the native sink did not get ready"
        sleep 0.05
    done
    SINK_CA=$(sed -n 's/^ca=//p' "$LOAD_WORK/sink.out")
}

# The service, trusting CA $1, its standard error (log and access lines) to $2; sets
# SERVICE_PID once "Server started" is written and port 1239 listens.
load_start_service() {
    local ca=$1 log=$2
    load_require_fixed_ports_free "$SERVICE_PORT"
    load_start "$LOAD_WORK/service.out" "$log" env SSL_CERT_FILE="$ca" "$SERVICE_BIN"
    SERVICE_PID=$LOAD_LAST_PID
    load_wait_port "$SERVICE_PORT" "$SERVICE_PID" 30 \
        || load_die "the service did not listen on $SERVICE_PORT: $(head -c 2000 "$log")"
    grep -q 'Server started' "$log" || load_die "the service listens but did not log 'Server started'"
    # The listener must be ours, not a service that a test left behind.
    ss -Htlnp "sport = :$SERVICE_PORT" | grep -q "pid=$SERVICE_PID," \
        || load_die "port $SERVICE_PORT is not held by the service just started (PID $SERVICE_PID)"
}

# A private nginx on 127.0.0.1:PORT answering every request with STATUS, access log to
# ACCESS_LOG; sets NGINX_PID (the master). Its worker count is one per core, as the
# service's thread pool. ANSWER is how the status is returned:
#   bare   `return STATUS;` as one would write it. For 400 and 500 nginx then sends its
#          HTML error page (157 bytes) and closes the connection after every reply.
#   empty  `return STATUS "";` an empty body on a kept connection, like the service;
#          nginx honours it for 2xx only (for 400 it falls back to the bare form).
#   space  `return STATUS " ";` a one-byte body on a kept connection: the closest to
#          the service's empty 400 that nginx's return gives.
load_start_nginx() {
    local port=$1 status=$2 access_log=$3 mode=${4:-empty}
    command -v nginx >/dev/null || load_die "nginx is not installed (apt-get install nginx-light)"
    local prefix="$LOAD_WORK/nginx-$port"
    mkdir -p "$prefix/logs" "$prefix/tmp"
    local answer
    case "$mode" in
        bare) answer="return $status;" ;;
        empty) answer="return $status \"\";" ;;
        space) answer="return $status \" \";" ;;
        *) load_die "unknown nginx answer '$mode'" ;;
    esac
    cat >"$prefix/nginx.conf" <<EOF
daemon off;
worker_processes auto;
worker_rlimit_nofile 30000;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
events {
    worker_connections 20000;
}
http {
    access_log $access_log;
    client_body_temp_path $prefix/tmp/body;
    proxy_temp_path $prefix/tmp/proxy;
    fastcgi_temp_path $prefix/tmp/fastcgi;
    uwsgi_temp_path $prefix/tmp/uwsgi;
    scgi_temp_path $prefix/tmp/scgi;
    keepalive_requests 1000000000;
    keepalive_timeout 3600s;
    server {
        listen 127.0.0.1:$port;
        location / {
            $answer
        }
    }
}
EOF
    load_start "$prefix/stdout.log" "$prefix/stderr.log" nginx -p "$prefix" -e "$prefix/logs/error.log" -c "$prefix/nginx.conf"
    NGINX_PID=$LOAD_LAST_PID
    load_wait_port "$port" "$NGINX_PID" 10 || load_die "nginx did not start: $(cat "$prefix/stderr.log" "$prefix/logs/error.log")"
}

# Lua for wrk: a fixed method and body, and a summary line "@@ key=value ..." at the end.
load_wrk_script() {
    local file=$1 method=$2 body=$3
    cat >"$file" <<EOF
wrk.method = "$method"
wrk.body = [==[$body]==]
wrk.headers["Content-Type"] = "application/json"
EOF
    load_wrk_summary >>"$file"
}

load_wrk_summary() {
    cat <<'EOF'
function done(summary, latency, requests)
    local e = summary.errors
    io.write(string.format(
        "@@ requests=%d duration_us=%d p50_us=%d p90_us=%d p99_us=%d max_us=%d non2xx=%d connect=%d read=%d write=%d timeout=%d\n",
        summary.requests, summary.duration, latency:percentile(50), latency:percentile(90),
        latency:percentile(99), latency.max, e.status, e.connect, e.read, e.write, e.timeout))
end
EOF
}

# load_wrk OUT SCRIPT URL [CONNECTIONS THREADS SECONDS]: one wrk run; its full output
# goes to OUT, and WRK_* are set from the summary line.
load_wrk() {
    local out=$1 script=$2 url=$3 c=${4:-$LOAD_CONNECTIONS} t=${5:-$LOAD_THREADS} d=${6:-$LOAD_SECONDS}
    (( t <= c )) || t=$c
    wrk -t "$t" -c "$c" -d "${d}s" --timeout 30s --latency -s "$script" "$url" >"$out" 2>&1 \
        || load_die "wrk failed: $(cat "$out")"
    local line
    line=$(grep '^@@ ' "$out") || load_die "wrk printed no summary: $(cat "$out")"
    local kv
    for kv in ${line#@@ }; do
        printf -v "WRK_${kv%%=*}" '%s' "${kv#*=}"
    done
    WRK_rps=$(awk -v n="$WRK_requests" -v d="$WRK_duration_us" 'BEGIN { printf "%.0f", n * 1e6 / d }')
    WRK_errors=$((WRK_connect + WRK_read + WRK_write + WRK_timeout))
}

load_ms() { awk -v us="$1" 'BEGIN { printf "%.2f ms", us / 1000 }'; }

# Median of the numbers given as arguments.
load_median() {
    printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.0f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

load_machine_line() {
    local where="the machine's network namespace"
    [[ -n "${LOAD_IN_NETNS:-}" ]] && where="a private network namespace (loopback only)"
    printf 'machine: %s cores; %s; in %s\n' "$(nproc)" "$(uptime | sed 's/^ *//')" "$where"
}

load_lines() { [[ -f "$1" ]] && wc -l <"$1" || echo 0; }

# CPU time (clock ticks, user + system) of PID and its child processes, all threads.
load_cpu_ticks() {
    local pid=$1 total=0 child t
    t=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null) || t=0
    total=$((total + t))
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
        t=$(awk '{ print $14 + $15 }' "/proc/$child/stat" 2>/dev/null) || t=0
        total=$((total + t))
    done
    echo "$total"
}
LOAD_TICK=$(getconf CLK_TCK)

# Sides of a side-by-side run: load_side LABEL URL SCRIPT EXPECT PID [CONNECTIONS THREADS],
# EXPECT being the statuses every reply must have: "2xx" or "4xx" (wrk counts a status
# of 400 or more as an error), PID the server process whose CPU time is counted (with
# its child processes, as nginx's workers). load_run_sides then runs LOAD_ROUNDS rounds, each side
# once per round in turn, so that a change in the machine's load hits all sides alike.
SIDE_LABEL=() SIDE_URL=() SIDE_SCRIPT=() SIDE_EXPECT=() SIDE_C=() SIDE_T=()
SIDE_PID=() SIDE_RPS=() SIDE_P50=() SIDE_P99=() SIDE_REQUESTS=() SIDE_BAD=() SIDE_ERRORS=() SIDE_TICKS=()

load_side() {
    SIDE_LABEL+=("$1") SIDE_URL+=("$2") SIDE_SCRIPT+=("$3") SIDE_EXPECT+=("$4") SIDE_PID+=("$5")
    SIDE_C+=("${6:-$LOAD_CONNECTIONS}") SIDE_T+=("${7:-$LOAD_THREADS}")
    SIDE_RPS+=("") SIDE_P50+=("") SIDE_P99+=("") SIDE_REQUESTS+=(0) SIDE_BAD+=(0) SIDE_ERRORS+=(0) SIDE_TICKS+=(0)
}

load_run_sides() {
    local r i bad ticks
    for ((r = 1; r <= LOAD_ROUNDS; r++)); do
        for i in "${!SIDE_LABEL[@]}"; do
            ticks=$(load_cpu_ticks "${SIDE_PID[i]}")
            load_wrk "$LOAD_WORK/wrk-$i-$r.txt" "${SIDE_SCRIPT[i]}" "${SIDE_URL[i]}" "${SIDE_C[i]}" "${SIDE_T[i]}"
            SIDE_TICKS[i]=$((SIDE_TICKS[i] + $(load_cpu_ticks "${SIDE_PID[i]}") - ticks))
            if [[ "${SIDE_EXPECT[i]}" == 4xx ]]; then bad=$((WRK_requests - WRK_non2xx)); else bad=$WRK_non2xx; fi
            SIDE_RPS[i]+=" $WRK_rps" SIDE_P50[i]+=" $WRK_p50_us" SIDE_P99[i]+=" $WRK_p99_us"
            SIDE_REQUESTS[i]=$((SIDE_REQUESTS[i] + WRK_requests))
            SIDE_BAD[i]=$((SIDE_BAD[i] + bad))
            SIDE_ERRORS[i]=$((SIDE_ERRORS[i] + WRK_errors))
            printf '  round %d/%d  %-40s %9s req/s  p50 %s  p99 %s\n' "$r" "$LOAD_ROUNDS" "${SIDE_LABEL[i]}" \
                "$WRK_rps" "$(load_ms "$WRK_p50_us")" "$(load_ms "$WRK_p99_us")"
        done
    done
}

# Median req/s of side $1.
load_side_rps() { load_median ${SIDE_RPS[$1]}; }

load_print_sides() {
    local i rps cpu
    printf '\n%-40s %10s %19s %10s %10s %11s %12s %9s %9s\n' side "req/s" "(min-max)" p50 p99 "CPU us/req" requests "bad code" "sock err"
    for i in "${!SIDE_LABEL[@]}"; do
        rps=$(load_side_rps "$i")
        cpu=$(awk -v t="${SIDE_TICKS[i]}" -v hz="$LOAD_TICK" -v n="${SIDE_REQUESTS[i]}" 'BEGIN { if (n) printf "%.1f", t / hz * 1e6 / n; else print "-" }')
        printf '%-40s %10s %19s %10s %10s %11s %12s %9s %9s\n' "${SIDE_LABEL[i]}" "$rps" \
            "($(printf '%s\n' ${SIDE_RPS[i]} | sort -n | head -n1)-$(printf '%s\n' ${SIDE_RPS[i]} | sort -n | tail -n1))" \
            "$(load_ms "$(load_median ${SIDE_P50[i]})")" "$(load_ms "$(load_median ${SIDE_P99[i]})")" "$cpu" \
            "${SIDE_REQUESTS[i]}" "${SIDE_BAD[i]}" "${SIDE_ERRORS[i]}"
    done
    printf '(req/s, p50 and p99: medians of %d runs of %ss each, wrk -t%s -c%s unless the side says otherwise;\n' \
        "$LOAD_ROUNDS" "$LOAD_SECONDS" "$LOAD_THREADS" "$LOAD_CONNECTIONS"
    echo " CPU us/req: the server's CPU time (user + system, all threads and worker processes) per request;"
    echo " bad code: replies with another status than expected; sock err: wrk's connect/read/write errors and time-outs)"
}

# load_verdict LABEL VALUE TARGET: "MET" when VALUE >= TARGET.
load_verdict() {
    local label=$1 value=$2 target=$3
    if awk -v v="$value" -v t="$target" 'BEGIN { exit !(v >= t) }'; then
        printf '%-58s %s (target >= %s): MET\n' "$label" "$value" "$target"
    else
        printf '%-58s %s (target >= %s): MISSED\n' "$label" "$value" "$target"
    fi
}

load_ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "inf"; else printf "%.2f", a / b }'; }
