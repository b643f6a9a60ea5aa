#!/usr/bin/env bash
# idle_connections_load.sh BUILD_DIR: resident memory of the service holding many idle
# keep-alive connections, per connection, side by side with nginx holding as many. Each
# connection serves one request (GET of the route: a 400 from the service, a 202 from
# nginx) and then lies idle. RSS is read from /proc/PID/status (VmRSS; for nginx the
# master and its workers added up) after a short warm-up, with every connection open,
# and again after they are closed.
# Target: under 8 KiB per idle connection.
# Knobs: LOAD_IDLE=10000 connections; see bench/load/common.sh for the others.
source "$(dirname "$0")/load/common.sh"
load_init idle_connections_load "${1:-}"
LOAD_IDLE=${LOAD_IDLE:-10000}
TARGET_KIB=8

echo "== resident memory of $LOAD_IDLE idle keep-alive connections"
load_machine_line
command -v python3 >/dev/null || load_die "python3 is not installed"

# VmRSS in KiB of PID and its child processes.
rss_kib() {
    local pid=$1 total=0 child kib
    for child in "$pid" $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
        kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$child/status" 2>/dev/null) || kib=0
        total=$((total + ${kib:-0}))
    done
    echo "$total"
}

established() {  # connections accepted on port $1 and still open
    ss -Htn state established "sport = :$1" | wc -l
}

ROWS=()

# measure LABEL PID PORT
measure() {
    local label=$1 pid=$2 port=$3
    # Warm-up: every server thread or worker has handled requests before "before".
    load_wrk_summary >"$LOAD_WORK/get.lua"
    load_wrk "$LOAD_WORK/warm-$port.txt" "$LOAD_WORK/get.lua" "http://127.0.0.1:$port$ROUTE" 32 4 1
    sleep 0.5
    local before after closed line
    before=$(rss_kib "$pid")

    local fifo="$LOAD_WORK/ctl-$port" out="$LOAD_WORK/clients-$port.out"
    mkfifo "$fifo"
    exec 7<>"$fifo"
    python3 "$LOAD_ROOT/bench/load/idle_clients.py" "$port" "$LOAD_IDLE" "$ROUTE" <"$fifo" >"$out" 2>"$out.err" &
    local client=$!
    LOAD_PIDS+=("$client")
    local deadline=$((SECONDS + 300))
    until line=$(grep -m1 -E '^(open=|error:)' "$out" 2>/dev/null); do
        kill -0 "$client" 2>/dev/null || load_die "the client ended early: $(cat "$out" "$out.err")"
        (( SECONDS < deadline )) || load_die "the client did not open its connections in time"
        sleep 0.2
    done
    [[ "$line" == open=* ]] || load_die "$line"
    sleep 1
    after=$(rss_kib "$pid")
    local held
    held=$(established "$port")

    echo close >&7
    deadline=$((SECONDS + 60))
    until grep -qx closed "$out" 2>/dev/null; do
        (( SECONDS < deadline )) || break
        sleep 0.1
    done
    load_stop "$client"
    exec 7>&-
    sleep 1
    closed=$(rss_kib "$pid")

    local open=${line#open=}
    open=${open%% *}
    local per
    per=$(awk -v a="$after" -v b="$before" -v n="$open" 'BEGIN { if (n) printf "%.2f", (a - b) / n; else print "-" }')
    ROWS+=("$(printf '%-34s %9s %9s %12s %12s %14s %11s   %s' "$label" "$open" "$held" "$before" "$after" "$closed" "$per" "${line#open=* }")")
    LAST_PER=$per
}

load_start_sink
load_start_service "$SINK_CA" "$LOAD_WORK/service.log"
nginx_port=$(load_free_port)
load_start_nginx "$nginx_port" 202 "$LOAD_WORK/nginx-access.log" empty

measure "quorvane-metrics" "$SERVICE_PID" "$SERVICE_PORT"
service_per=$LAST_PER
measure "nginx ($(nproc) workers)" "$NGINX_PID" "$nginx_port"

printf '\n%-34s %9s %9s %12s %12s %14s %11s   %s\n' side opened "held(ss)" "RSS before" "RSS open" "RSS closed" "KiB/conn" "client"
printf '%s\n' "${ROWS[@]}"
echo "(RSS in KiB; KiB/conn = (RSS open - RSS before) / connections opened; held(ss): established on the server's port while open)"
if awk -v v="$service_per" -v t="$TARGET_KIB" 'BEGIN { exit !(v < t) }'; then
    printf 'service KiB per idle connection %s (target < %s): MET\n' "$service_per" "$TARGET_KIB"
else
    printf 'service KiB per idle connection %s (target < %s): MISSED\n' "$service_per" "$TARGET_KIB"
fi
load_machine_line
