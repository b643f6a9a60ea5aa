#!/usr/bin/env bash
# http_store_load.sh BUILD_DIR: requests per second and latency of the service storing
# well-formed measurements, each one native INSERT over TLS, through the native sink on
# 9440 that answers every packet at once; side by side with nginx answering 202 under the
# same wrk load. The sink runs on threads of its own and answers at once, so the pool's
# ten connections are the only limit on inserts in flight: this is the cost of a full
# native insert round trip per request.
# Target: the service at least half of nginx's requests per second.
# Knobs: see bench/load/common.sh; LOAD_SINK_THREADS (default 4) for the sink.
source "$(dirname "$0")/load/common.sh"
load_init http_store_load "${1:-}"

echo "== the service storing measurements through a native server that answers at once, beside nginx answering 202"
load_machine_line

load_start_sink
load_start_service "$SINK_CA" "$LOAD_WORK/service.log"
nginx_port=$(load_free_port)
load_start_nginx "$nginx_port" 202 "$LOAD_WORK/nginx-access.log" empty

load_wrk_script "$LOAD_WORK/measurement.lua" POST \
    '{"timestamp":1766000000123,"service":"load-bench","endpoint":"/api/v1/orders","status_code":200,"response_time":1834,"method":"POST"}'

load_side "quorvane-metrics (202, stored)" "http://127.0.0.1:$SERVICE_PORT$ROUTE" "$LOAD_WORK/measurement.lua" 2xx "$SERVICE_PID"
load_side "nginx 'return 202 \"\"'" "http://127.0.0.1:$nginx_port$ROUTE" "$LOAD_WORK/measurement.lua" 2xx "$NGINX_PID"
load_run_sides
load_print_sides

# The sink's own count of acknowledged inserts, once it has stopped.
load_stop "$SINK_PID"
inserts=$(sed -n 's/^inserts=//p' "$LOAD_WORK/sink.out")
sink_connections=$(sed -n 's/^connections=//p' "$LOAD_WORK/sink.out")
printf 'inserts acknowledged by the sink: %s over %s connections; access lines 202: %s, 500: %s; nginx access lines: %s\n' \
    "${inserts:-?}" "${sink_connections:-?}" "$(grep -c " $ROUTE 202 " "$LOAD_WORK/service.log" || true)" \
    "$(grep -c " $ROUTE 500 " "$LOAD_WORK/service.log" || true)" "$(load_lines "$LOAD_WORK/nginx-access.log")"
load_verdict "service / nginx (req/s ratio)" "$(load_ratio "$(load_side_rps 0)" "$(load_side_rps 1)")" 0.50
load_machine_line
