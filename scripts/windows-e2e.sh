#!/usr/bin/env bash
# The Windows agent end to end under Wine: a dry run of quorvanta-agent.exe,
# then a run that posts its samples to quorvanta-dev-api (the Linux build)
# on loopback and takes its configuration from the reply.
#   bash scripts/windows-e2e.sh [OUTPUT_DIR]
#   QV_WIN_BUILD=DIR    the Windows build tree (default build-win)
#   QV_DEV_API=FILE     the development API (default build/quorvanta-dev-api;
#                       the upload part is left out when it is not there)
#   WINEPREFIX          the prefix to run in (scripts/windows.sh gives one;
#                       otherwise a temporary one is made and removed)
# OUTPUT_DIR (default: a temporary folder) receives dry-run.txt and
# upload.txt: the commands and what they printed. Exit status 0 when both
# runs show what they must.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${QV_WIN_BUILD:-build-win}"
dev_api="${QV_DEV_API:-build/quorvanta-dev-api}"
exe="$build/quorvanta-agent.exe"
out_dir="${1:-$(mktemp -d /tmp/qv-win-e2e.XXXXXX)}"
mkdir -p "$out_dir"
wine="${QV_WINE:-/usr/lib/wine/wine64}"
wineserver="$(dirname "$wine")/wineserver"
[ -x "$exe" ] || { echo "windows-e2e.sh: $exe is not built" >&2; exit 1; }

export WINEDEBUG=-all
own_prefix=""
if [ -z "${WINEPREFIX:-}" ]; then
    WINEPREFIX="$(mktemp -d /tmp/qv-wine-e2e.XXXXXX)"
    own_prefix=1
    export WINEPREFIX
    "$wineserver" -p
    "$wine" wineboot -i >/dev/null 2>&1
fi
tmp="$(mktemp -d /tmp/qv-e2e-work.XXXXXX)"
# A copy of its own: a build of the tree meanwhile does not swap the program.
cp "$exe" "$tmp/quorvanta-agent.exe"
exe="$tmp/quorvanta-agent.exe"
api_pid=""
cleanup() {
    [ -n "$api_pid" ] && kill "$api_pid" 2>/dev/null || true
    rm -rf "$tmp"
    if [ -n "$own_prefix" ]; then
        "$wineserver" -k >/dev/null 2>&1 || true
        rm -rf "$WINEPREFIX"
    fi
}
trap cleanup EXIT

fail() {
    echo "windows-e2e.sh: $*" >&2
    exit 1
}

# The configuration directory: %ProgramData%\quorvanta_agent in the prefix.
config_dir="$WINEPREFIX/drive_c/ProgramData/quorvanta_agent"
mkdir -p "$config_dir"
printf 'e2e-token' >"$config_dir/TOKEN"

# --- the dry run -----------------------------------------------------------
dry="$out_dir/dry-run.txt"
{
    echo "\$ file quorvanta-agent.exe"
    file -b "$exe"
    echo "\$ x86_64-w64-mingw32-objdump -p quorvanta-agent.exe | grep 'DLL Name'"
    x86_64-w64-mingw32-objdump -p "$exe" | grep 'DLL Name' || true
    echo "\$ WINEPREFIX=... WINEDEBUG=-all wine64 quorvanta-agent.exe --dry-run"
} >"$dry"
status=0
timeout 120 "$wine" "$exe" --dry-run >>"$dry" 2>&1 || status=$?
echo "(exit status $status)" >>"$dry"
[ "$status" = 0 ] || fail "the dry run ended with status $status (see $dry)"
for want in 'quorvanta agent v' '"user_context"' '"cpu_model"' 'ProgramData' \
    '"system": "Windows"' 'software_inventory' 'disk_health'; do
    grep -qF "$want" "$dry" || fail "the dry run printed no $want (see $dry)"
done
grep -qE '"handle_count"|handle_count' "$dry" || fail "the dry run says nothing of handle_count (see $dry)"
# Only system DLLs: no compiler runtime next to the exe.
if x86_64-w64-mingw32-objdump -p "$exe" | grep 'DLL Name' | grep -qiE 'libstdc|libgcc|libwinpthread|zlib'; then
    fail "quorvanta-agent.exe needs a DLL that Windows does not have"
fi

# --- the upload to the development API -------------------------------------
up="$out_dir/upload.txt"
if [ ! -x "$dev_api" ]; then
    echo "windows-e2e.sh: $dev_api is not built; the upload run is left out" >&2
    echo "(not run: $dev_api is not built)" >"$up"
    echo "windows-e2e.sh: dry run passed; outputs in $out_dir"
    exit 0
fi
cat >"$tmp/config.json" <<'EOF'
{"enabled": true, "interval": 2, "request_options": {"timeout": 5, "retry": 1, "retry_interval": 1},
 "cpu": true, "memory": true, "network": true, "partitions": true, "processes": true}
EOF
"$dev_api" --port 0 --token e2e-token --config "$tmp/config.json" --log "$tmp/requests.jsonl" --max-seconds 120 \
    >"$tmp/api.out" 2>"$tmp/api.err" &
api_pid=$!
port=""
for _ in $(seq 100); do
    port="$(sed -n 's/^listening on \([0-9]*\)$/\1/p' "$tmp/api.out")"
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || fail "the development API did not start: $(cat "$tmp/api.err")"
{
    echo "\$ $dev_api --port 0 --token e2e-token --config config.json --log requests.jsonl   # listening on $port"
    echo "config.json: $(tr -d '\n' <"$tmp/config.json")"
    echo "\$ API_URL=localhost:$port WINEPREFIX=... wine64 quorvanta-agent.exe   # then SIGINT once two samples arrived"
    echo "# (Wine hands the SIGINT to the program as a Ctrl+C event)"
} >"$up"
# The agent runs in the foreground (Wine then always connects its output);
# a watcher sends the SIGINT.
(
    for _ in $(seq 600); do
        [ -s "$tmp/agent.pid" ] && [ "$(grep -c '"cpu_model"' "$tmp/requests.jsonl" 2>/dev/null || true)" -ge 2 ] && break
        sleep 0.1
    done
    pid="$(cat "$tmp/agent.pid" 2>/dev/null || true)"
    [ -n "$pid" ] || exit 0
    kill -INT "$pid" 2>/dev/null || true
    for _ in $(seq 300); do
        kill -0 "$pid" 2>/dev/null || exit 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
) &
watcher=$!
status=0
API_URL="localhost:$port" sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$tmp/agent.pid" "$wine" "$exe" \
    >"$tmp/agent.out" 2>&1 || status=$?
wait "$watcher" || true
cat "$tmp/agent.out" >>"$up"
echo "(exit status $status)" >>"$up"
kill "$api_pid" 2>/dev/null || true
wait "$api_pid" 2>/dev/null || true
api_pid=""
# Ctrl+C ends the agent in order, with status 0 (without the agent's
# handler Windows would end it with STATUS_CONTROL_C_EXIT). Wine now and
# then starts a program without its standard output (none of its lines
# arrive, the samples do): the shutdown line is looked for when there is
# output.
[ "$status" = 0 ] || fail "the agent ended with status $status after Ctrl+C (see $up)"
if [ -s "$tmp/agent.out" ] && ! grep -q 'quorvanta agent shutting down' "$tmp/agent.out"; then
    fail "no orderly shutdown after Ctrl+C (see $up)"
fi
echo "--- what the development API received (bodies summarised) ---" >>"$up"
python3 - "$tmp/requests.jsonl" >>"$up" <<'EOF'
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    body = r.get("body") or {}
    keys = sorted(body) if isinstance(body, dict) else []
    summary = {k: body[k] for k in ("get_config", "user_context", "interval") if isinstance(body, dict) and k in body}
    print(json.dumps({"endpoint": r.get("endpoint"), "host": r.get("host"), "credential": r.get("credential"),
                      "status": r.get("status"), "keys": keys, **summary}))
EOF
python3 - "$tmp/requests.jsonl" <<'EOF' || fail "the upload did not show what it must (see $up)"
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
ok = [r for r in rows if r.get("status") == 200 and r.get("credential") == "token"]
config_requests = [r for r in ok if (r.get("body") or {}).get("get_config")]
samples = [r for r in ok if "cpu" in (r.get("body") or {})]
assert config_requests, "no configuration request was answered"
# interval 2 from the reply: more than one sample within the run.
assert len(samples) >= 2, f"{len(samples)} samples posted"
s = samples[-1]["body"]
assert s["uname"]["system"] == "Windows", s["uname"]
assert "user_context" in s and "memory" in s, sorted(s)
EOF
echo "windows-e2e.sh: dry run and upload passed; outputs in $out_dir"
