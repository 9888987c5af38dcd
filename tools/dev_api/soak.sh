#!/bin/sh
# A soak of the agent against quorvanta-dev-api: the agent at a 1 s interval,
# the API stopped for DOWN seconds every UP + DOWN seconds, the agent's
# resident memory, descriptors and threads sampled every 10 s.
#
#   tools/dev_api/soak.sh BUILD_DIR OUT_DIR [SECONDS] [UP] [DOWN]
#
# Defaults: 3600 s in all, the API up for 240 s and down for 60 s. Writes to
# OUT_DIR: rss.tsv (seconds since start, VmRSS kB, descriptors, threads),
# requests.jsonl (the API's request log, bodies summarised), agent.log,
# api.log and, at the end, summary.txt (see tools/dev_api/soak_report.py).
# The agent gets SIGTERM at the end; its exit status is in summary.txt.
set -eu

build=$(cd "$1" && pwd)
out=$2
total=${3:-3600}
up=${4:-240}
down=${5:-60}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out/conf"
out=$(cd "$out" && pwd)

token="soak-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s' "$token" >"$out/conf/TOKEN"
chmod 600 "$out/conf/TOKEN"
# Every cheap collector of the loop; retries that outlast an outage, so that
# a sample is lost only when the queue overflows.
cat >"$out/config.json" <<'EOF'
{"enabled": true, "interval": 1,
 "request_options": {"timeout": 5, "retry": 100, "retry_interval": 1},
 "cpu": true, "memory": true, "network": true, "partitions": true, "io": true,
 "processes": true, "ports": {"monitored_ports": [22, 80, 443]}, "temperatures": true, "fans": true}
EOF
: >"$out/requests.jsonl"
: >"$out/api.log"

api_pid=""
port=0
start_api() {
    "$build/quorvanta-dev-api" --port "$port" --token "$token" --config "$out/config.json" \
        --log "$out/requests.jsonl" --log-summary >"$out/api.port" 2>>"$out/api.log" &
    api_pid=$!
    for _ in $(seq 1 50); do
        grep -q '^listening on' "$out/api.port" 2>/dev/null && break
        sleep 0.1
    done
    port=$(sed -n 's/^listening on //p' "$out/api.port")
    echo "$(date +%s) api up (pid $api_pid, port $port)" >>"$out/events.log"
}
stop_api() {
    kill -TERM "$api_pid" 2>/dev/null || true
    wait "$api_pid" 2>/dev/null || true
    echo "$(date +%s) api down" >>"$out/events.log"
}

: >"$out/events.log"
start_api
[ -n "$port" ] || { echo "the API did not start" >&2; exit 1; }

CONFIG_DIR="$out/conf" API_URL="localhost:$port" LOG_LEVEL=info \
    "$build/quorvanta-agent" >"$out/agent.log" 2>&1 &
agent=$!
t0=$(date +%s)
echo "$t0 agent started (pid $agent)" >>"$out/events.log"

printf 'seconds\trss_kb\tfds\tthreads\n' >"$out/rss.tsv"
(
    while kill -0 "$agent" 2>/dev/null; do
        now=$(date +%s)
        rss=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$agent/status" 2>/dev/null || true)
        thr=$(sed -n 's/^Threads:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$agent/status" 2>/dev/null || true)
        fds=$(ls "/proc/$agent/fd" 2>/dev/null | wc -l)
        [ -n "$rss" ] && printf '%s\t%s\t%s\t%s\n' $((now - t0)) "$rss" "$fds" "$thr" >>"$out/rss.tsv"
        sleep 10
    done
) &
sampler=$!

# The API goes away and comes back until the time is up.
while :; do
    left=$((t0 + total - $(date +%s)))
    [ "$left" -le 0 ] && break
    sleep $((left < up ? left : up))
    left=$((t0 + total - $(date +%s)))
    [ "$left" -le "$down" ] && break
    stop_api
    sleep "$down"
    start_api
done

# Let the backlog drain, then end the agent as a service manager would.
sleep 20
kill -TERM "$agent"
t_term=$(date +%s%N)
status=0
wait "$agent" || status=$?
t_end=$(date +%s%N)
stop_api
kill "$sampler" 2>/dev/null || true
echo "agent exit status $status, $(((t_end - t_term) / 1000000)) ms after SIGTERM" >"$out/summary.txt"
python3 "$here/soak_report.py" "$out" >>"$out/summary.txt" || true
cat "$out/summary.txt"
