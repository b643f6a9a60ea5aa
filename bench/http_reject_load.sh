#!/usr/bin/env bash
# http_reject_load.sh BUILD_DIR: requests per second and latency of the service answering
# 400 to a malformed measurement body, side by side with nginx answering 400, each with
# an access log written per request to a file, under the same wrk load. The service
# runs as in production, its database connection open to the native sink on 9440.
# Target: the service at least as many requests per second as nginx.
# Knobs: see bench/load/common.sh.
source "$(dirname "$0")/load/common.sh"
load_init http_reject_load "${1:-}"

echo "== the service answering 400 to a malformed body, beside nginx answering 400"
load_machine_line

load_start_sink
load_start_service "$SINK_CA" "$LOAD_WORK/service.log"
nginx_keep=$(load_free_port)
load_start_nginx "$nginx_keep" 400 "$LOAD_WORK/nginx-keep-access.log" space
nginx_keep_pid=$NGINX_PID
nginx_bare=$(load_free_port)
load_start_nginx "$nginx_bare" 400 "$LOAD_WORK/nginx-bare-access.log" bare
nginx_bare_pid=$NGINX_PID

# Not JSON: the route reads the first value, fails, and answers 400 on a kept connection.
load_wrk_script "$LOAD_WORK/malformed.lua" POST '{"timestamp": 1, "service": oops}'

load_side "quorvane-metrics (400, kept)" "http://127.0.0.1:$SERVICE_PORT$ROUTE" "$LOAD_WORK/malformed.lua" 4xx "$SERVICE_PID"
load_side "nginx 'return 400 \" \"' (kept)" "http://127.0.0.1:$nginx_keep$ROUTE" "$LOAD_WORK/malformed.lua" 4xx "$nginx_keep_pid"
load_side "nginx 'return 400' (closes)" "http://127.0.0.1:$nginx_bare$ROUTE" "$LOAD_WORK/malformed.lua" 4xx "$nginx_bare_pid"
load_run_sides
load_print_sides

service_lines=$(grep -c " $ROUTE 400 " "$LOAD_WORK/service.log" || true)
printf 'access lines: service %s (400: %s), nginx kept %s, nginx closing %s\n' \
    "$(load_lines "$LOAD_WORK/service.log")" "$service_lines" \
    "$(load_lines "$LOAD_WORK/nginx-keep-access.log")" "$(load_lines "$LOAD_WORK/nginx-bare-access.log")"
svc=$(load_side_rps 0)
load_verdict "service / nginx kept-alive (req/s ratio)" "$(load_ratio "$svc" "$(load_side_rps 1)")" 1.00
load_verdict "service / nginx 'return 400' as written (req/s ratio)" "$(load_ratio "$svc" "$(load_side_rps 2)")" 1.00
load_machine_line
