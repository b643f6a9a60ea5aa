#!/usr/bin/env bash
# end_to_end_load.sh BUILD_DIR: measurements per second stored end to end, through the
# service, the development front (tools/clickhouse-front on 9440) and Debian's ClickHouse
# of scripts/clickhouse-start, at 10 and 100 concurrent senders; side by side with the
# same rows posted straight to that server's own HTTP interface (INSERT ... FORMAT
# JSONEachRow, one row per request, keep-alive, the same concurrency). Every row is
# unique (its timestamp) and tagged with its side in "service"; "stored/s" counts the
# rows found in the table afterwards.
#
# In a private network namespace (the default) the server is a fresh one of its own in
# the work folder, stopped and removed at the end. With LOAD_NETNS=0 it is the shared
# development server in build/clickhouse (started if needed, and then stopped again);
# the rows written there are deleted afterwards.
# Knobs: LOAD_E2E_SECONDS=10 (each run), LOAD_E2E_ROUNDS=1; see bench/load/common.sh.
source "$(dirname "$0")/load/common.sh"
load_init end_to_end_load "${1:-}"
LOAD_SECONDS=${LOAD_E2E_SECONDS:-10}
LOAD_ROUNDS=${LOAD_E2E_ROUNDS:-1}
FRONT_BIN="$LOAD_BUILD/tools/clickhouse-front"

echo "== measurements stored end to end: service -> front -> ClickHouse, beside ClickHouse's own HTTP interface"
load_machine_line
if [[ ! -x "$FRONT_BIN" ]]; then
    echo "SKIPPED: no $FRONT_BIN (the development front is not built in this tree yet)"
    exit 0
fi

run_tag=$(date +%s)$$
load_require_fixed_ports_free "$DATABASE_PORT" "$SERVICE_PORT"
if [[ -n "${LOAD_IN_NETNS:-}" ]]; then
    ch_dir="$LOAD_WORK/clickhouse"
    CLICKHOUSE_FRONT_BINARY="$FRONT_BIN" "$LOAD_ROOT/scripts/clickhouse-start" "$ch_dir" >"$LOAD_WORK/clickhouse.env" \
        2>"$LOAD_WORK/clickhouse-start.log" || load_die "clickhouse-start failed: $(cat "$LOAD_WORK/clickhouse-start.log")"
    LOAD_AFTER_STOP="'$LOAD_ROOT/scripts/clickhouse-stop' '$ch_dir' >/dev/null 2>&1"
    source "$LOAD_WORK/clickhouse.env"
    [[ -n "${CLICKHOUSE_FRONT_PID:-}" ]] || load_die "clickhouse-start did not start the front"
else
    ch_dir="$LOAD_ROOT/build/clickhouse"
    was_running=0
    if [[ -f "$ch_dir/run/clickhouse-server.pid" ]] && kill -0 "$(cat "$ch_dir/run/clickhouse-server.pid")" 2>/dev/null; then
        was_running=1
    fi
    "$LOAD_ROOT/scripts/clickhouse-start" "$ch_dir" >"$LOAD_WORK/clickhouse.env" 2>"$LOAD_WORK/clickhouse-start.log" \
        || load_die "clickhouse-start failed: $(cat "$LOAD_WORK/clickhouse-start.log")"
    source "$LOAD_WORK/clickhouse.env"
    # The rows of this run go; the server goes only when this run started it.
    LOAD_AFTER_STOP="clickhouse-client --config-file='$CLICKHOUSE_CLIENT_CONFIG' -q \"ALTER TABLE quorvane.endpoints DELETE WHERE service LIKE 'load-e2e-%-$run_tag'\" </dev/null"
    [[ $was_running == 1 ]] || LOAD_AFTER_STOP+="; '$LOAD_ROOT/scripts/clickhouse-stop' '$ch_dir' >/dev/null 2>&1"
    # The front of this run, on the shared server's certificate.
    load_require_fixed_ports_free "$DATABASE_PORT"
    load_start "$LOAD_WORK/front.out" "$LOAD_WORK/front.log" "$FRONT_BIN" --dir "$ch_dir" --listen "localhost:$DATABASE_PORT"
    load_wait_port "$DATABASE_PORT" "$LOAD_LAST_PID" 10 || load_die "the front did not start: $(cat "$LOAD_WORK/front.log")"
fi

ch_query() {
    clickhouse-client --config-file="$CLICKHOUSE_CLIENT_CONFIG" -q "$1" </dev/null
}

load_start_service "$CLICKHOUSE_CA" "$LOAD_WORK/service.log"

# One Lua file per side: unique timestamps per thread and request, the side's tag.
e2e_script() {
    local file=$1 tag=$2
    cat >"$file" <<EOF
local threads = 0
function setup(thread)
    thread:set("id", threads)
    threads = threads + 1
end
local n = 0
local headers = { ["Content-Type"] = "application/json" }
function request()
    n = n + 1
    return wrk.format("POST", nil, headers, string.format(
        '{"timestamp":%d,"service":"$tag","endpoint":"/api/v1/orders","status_code":200,"response_time":1834,"method":"POST"}',
        id * 1000000000 + n))
end
EOF
    load_wrk_summary >>"$file"
}

http_url="http://127.0.0.1:$CLICKHOUSE_HTTP_PORT/?database=quorvane&query=INSERT%20INTO%20quorvane.endpoints%20FORMAT%20JSONEachRow"
TAGS=()
for c in 10 100; do
    t=$((c < LOAD_THREADS ? c : LOAD_THREADS))
    tag="load-e2e-native-c$c-$run_tag"
    e2e_script "$LOAD_WORK/native-$c.lua" "$tag"
    load_side "service -> front -> ClickHouse, $c senders" "http://127.0.0.1:$SERVICE_PORT$ROUTE" \
        "$LOAD_WORK/native-$c.lua" 2xx "$SERVICE_PID" "$c" "$t"
    TAGS+=("$tag")
    tag="load-e2e-http-c$c-$run_tag"
    e2e_script "$LOAD_WORK/http-$c.lua" "$tag"
    load_side "ClickHouse HTTP JSONEachRow, $c senders" "$http_url" "$LOAD_WORK/http-$c.lua" 2xx "$CLICKHOUSE_PID" "$c" "$t"
    TAGS+=("$tag")
done
load_run_sides
load_print_sides
echo "(CPU us/req: the service's own CPU on the service rows, the ClickHouse server's on the HTTP rows)"

printf '\n%-46s %12s %12s %12s\n' side "rows stored" "stored/s" "2xx replies"
for i in "${!SIDE_LABEL[@]}"; do
    rows=$(ch_query "SELECT count() FROM quorvane.endpoints WHERE service = '${TAGS[i]}'") || rows=0
    printf '%-46s %12s %12s %12s\n' "${SIDE_LABEL[i]}" "$rows" \
        "$(awk -v n="$rows" -v s="$((LOAD_SECONDS * LOAD_ROUNDS))" 'BEGIN { printf "%.0f", n / s }')" \
        "$((SIDE_REQUESTS[i] - SIDE_BAD[i]))"
done
printf 'service access lines: 202 %s, 500 %s\n' "$(grep -c " $ROUTE 202 " "$LOAD_WORK/service.log" || true)" \
    "$(grep -c " $ROUTE 500 " "$LOAD_WORK/service.log" || true)"
parts=$(ch_query "SELECT count() FROM system.parts WHERE database = 'quorvane' AND table = 'endpoints' AND active") || parts='?'
echo "active parts of quorvane.endpoints afterwards: $parts (ClickHouse 18.16 makes one part per insert and merges them later)"
load_machine_line
