#!/bin/bash
# The Windows installer: builds the MSI of quorvanta-agent.exe with wixl, then
# runs the administrator's sequence under Wine in a prefix of its own, each
# step printed with what it checked:
#   install (msiexec /i /qn) -> files, service registry entries, access of the
#   configuration directory -> start (net start) -> a sample posted to
#   quorvanta-dev-api on loopback -> stop (sc stop): the orderly shutdown line
#   and the exit code -> upgrade to a higher version: TOKEN, MACHINE_ID and
#   .env kept byte for byte -> uninstall (msiexec /x): program and service
#   gone, the configuration directory kept.
#
# Needs: wixl (packages wixl, msitools), wine64, the Windows build
# (build-win/quorvanta-agent.exe) and the Linux build's quorvanta-dev-api.
# Environment: QV_AGENT_EXE (the exe to package), QV_BUILD_WIN, QV_BUILD,
# QV_MSI_OUT (the MSIs, the prefix and the logs; default build-win/msi).
# Exit status 0 when every check passed.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_WIN=${QV_BUILD_WIN:-$ROOT/build-win}
BUILD=${QV_BUILD:-$ROOT/build}
EXE=${QV_AGENT_EXE:-$BUILD_WIN/quorvanta-agent.exe}
OUT=${QV_MSI_OUT:-$BUILD_WIN/msi}
DEV_API=$BUILD/quorvanta-dev-api
WINE=${QV_WINE:-/usr/lib/wine/wine64}
WINESERVER=${QV_WINESERVER:-/usr/lib/wine/wineserver}
SERVICE=quorvanta-agent
TOKEN_TEXT=dev-token-windows-msi

VERSION=$(sed -n 's/^project(quorvanta_agent VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
# The upgrade: the same program in a package of a higher version.
UPGRADE_VERSION=$(echo "$VERSION" | awk -F. '{printf "%d.%d.%d", $1, $2, $3 + 1}')

mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
export WINEPREFIX=$OUT/wineprefix
export WINEDEBUG=-all
PROGRAM_DIR="$WINEPREFIX/drive_c/Program Files/Quorvanta Agent"
CONFIG_DIR="$WINEPREFIX/drive_c/ProgramData/quorvanta_agent"

failures=0
step() { printf '\n== %s\n' "$*"; }
ok() { printf '   ok: %s\n' "$*"; }
fail() {
    printf '   FAILED: %s\n' "$*"
    failures=$((failures + 1))
}
check() {  # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then ok "$what"; else fail "$what"; fi
}
# Wine's programs write UTF-16 or CRLF now and then: plain lines for the log.
# (sc writes UTF-16 into a pipe at times: the NULs go too).
w() { "$WINE" "$@" </dev/null 2>/dev/null | tr -d '\r\000' | iconv -f utf-8 -t utf-8 -c; }
indent() { sed 's/^/   | /'; }
# sc query's answer (Wine's sc prints nothing now and then: asked again).
query() {
    local out i
    for ((i = 0; i < 10; i++)); do
        out=$(w sc query "$SERVICE")
        [ -n "$out" ] && break
        sleep 0.3
    done
    printf '%s\n' "$out"
}
service_state() { query | awk '/STATE/ {print $4}'; }
service_field() { query | awk -v f="$1" '$1 == f {print $3}'; }
service_registered() { "$WINE" reg query "HKLM\\System\\CurrentControlSet\\Services\\$SERVICE" /v ImagePath </dev/null >/dev/null 2>&1; }
wait_state() {  # wait_state STATE SECONDS
    local i
    for ((i = 0; i < $2 * 2; i++)); do
        [ "$(service_state)" = "$1" ] && return 0
        sleep 0.5
    done
    return 1
}
digest() { sha256sum "$1" 2>/dev/null | cut -c1-64; }
# A Linux path as Wine's drive Z: names it (msiexec takes "/tmp/..." for options).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

cleanup() {
    [ -n "${DEV_API_PID:-}" ] && kill "$DEV_API_PID" 2>/dev/null || true
    [ -d "$WINEPREFIX" ] && "$WINESERVER" -k 2>/dev/null || true
}
trap cleanup EXIT

for tool in wixl msiinfo "$WINE" "$WINESERVER"; do
    command -v "$tool" >/dev/null || { echo "windows-msi: $tool not found (apt-get install wixl msitools wine64)"; exit 2; }
done
[ -f "$EXE" ] || { echo "windows-msi: $EXE not found (build build-win first)"; exit 2; }
EXE=$(cd "$(dirname "$EXE")" && pwd)/$(basename "$EXE")
[ -x "$DEV_API" ] || { echo "windows-msi: $DEV_API not found (build the Linux tree's quorvanta-dev-api)"; exit 2; }

step "Build the MSIs with wixl ($(wixl --version)): $VERSION and the upgrade $UPGRADE_VERSION"
rm -rf "${OUT:?}"/*
mkdir -p "$OUT/stage"
# The packaged copy (the build may write a newer exe meanwhile).
PACKAGED=$OUT/stage/quorvanta-agent.exe
cp "$EXE" "$PACKAGED"
cp "$ROOT/packaging/windows/env.example" "$ROOT/packaging/windows/quorvanta-agent.wxs" "$OUT/stage/"
for v in "$VERSION" "$UPGRADE_VERSION"; do
    (cd "$OUT/stage" && wixl -a x64 -D Version="$v" -D AgentExe=quorvanta-agent.exe -D EnvExample=env.example \
        -o "../quorvanta-agent-$v-x64.msi" quorvanta-agent.wxs)
done
MSI=$OUT/quorvanta-agent-$VERSION-x64.msi
MSI_UPGRADE=$OUT/quorvanta-agent-$UPGRADE_VERSION-x64.msi
ls -l "$MSI" "$MSI_UPGRADE" | awk '{print $5, $9}' | indent
msiinfo export "$MSI" ServiceInstall | tail -n 1 | indent
msiinfo export "$MSI" CustomAction | tail -n +4 | indent

step "A new Wine prefix ($WINEPREFIX)"
# Created, its server ended, then one persistent server for the whole
# sequence: a server that ends when idle would "boot" the prefix again at the
# next command, and its service manager would start the automatic-start
# service by itself in the middle of a step.
"$WINE" wineboot -i </dev/null >/dev/null 2>&1
"$WINESERVER" -w </dev/null >/dev/null 2>&1 || true
"$WINESERVER" -p </dev/null >/dev/null 2>&1
"$WINE" cmd /c ver </dev/null 2>/dev/null | tr -d '\r' | grep -v '^$' | indent

step "Install: msiexec /i $(basename "$MSI") /qn"
rc=0
"$WINE" msiexec /i "$(winpath "$MSI")" /qn /l*v "$(winpath "$OUT/install.log")" </dev/null >/dev/null 2>&1 || rc=$?
check "msiexec exit status 0 (was $rc)" test "$rc" = 0

step "Files"
{ ls -l "$PROGRAM_DIR" || true; } | tail -n +2 | awk '{print $1, $5, $9}' | indent
check "C:\\Program Files\\Quorvanta Agent\\quorvanta-agent.exe is the packaged exe" cmp -s "$PROGRAM_DIR/quorvanta-agent.exe" "$PACKAGED"
check "env.example installed beside it" cmp -s "$PROGRAM_DIR/env.example" "$ROOT/packaging/windows/env.example"
check "C:\\ProgramData\\quorvanta_agent created" test -d "$CONFIG_DIR"

step "Service registry entries: HKLM\\System\\CurrentControlSet\\Services\\$SERVICE"
reg=$(w reg query "HKLM\\System\\CurrentControlSet\\Services\\$SERVICE")
echo "$reg" | grep -v '^$' | indent
check "Start = 2 (automatic)" grep -Eq 'Start +REG_DWORD +0x2$' <<<"$reg"
check "Type = 0x10 (own process)" grep -Eq 'Type +REG_DWORD +0x10$' <<<"$reg"
check "ObjectName = LocalSystem" grep -Eq 'ObjectName +REG_SZ +LocalSystem$' <<<"$reg"
check "ImagePath names the installed exe" grep -Eq 'ImagePath +REG_SZ +"?C:\\Program Files\\Quorvanta Agent\\quorvanta-agent.exe"?$' <<<"$reg"
# Recovery: the package runs "sc failure" after InstallServices. Wine's sc
# takes the command; whether its service manager keeps the actions shows in
# the FailureActions value (Windows stores them there).
if grep -q FailureActions <<<"$reg"; then
    ok "recovery actions stored (FailureActions)"
else
    # Wine's service manager accepts failure actions (ChangeServiceConfig2W
    # succeeds) but keeps none (QueryServiceConfig2W: ERROR_INVALID_LEVEL):
    # the package's own command line is given to sc once more, for its exit
    # status (Wine's sc checks the service, not the action names).
    recovery=$(msiinfo export "$MSI" CustomAction | awk -F'\t' '$1 == "SetRecovery" {print $4}')
    echo "   note: Wine keeps no FailureActions value; the package runs: sc $recovery"
    # shellcheck disable=SC2086
    sc_recovery() { "$WINE" sc $recovery </dev/null >/dev/null 2>&1; }
    check "sc takes the package's recovery command for the installed service" sc_recovery
fi

step "Without TOKEN the service stops at once with exit code 2 and is not restarted"
# The package starts the service ("sc start" after InstallServices); TOKEN
# is not there yet. Started once more here, as an administrator would.
wait_state STOPPED 20 || true
query | grep -E 'STATE|EXIT_CODE' | indent
w sc start "$SERVICE" >/dev/null || true
for ((i = 0; i < 40; i++)); do
    [ "$(service_state)/$(service_field WIN32_EXIT_CODE)" = STOPPED/1066 ] && break
    sleep 0.5
done
query | grep -E 'STATE|EXIT_CODE' | indent
check "state STOPPED" test "$(service_state)" = STOPPED
check "WIN32_EXIT_CODE 1066 (service-specific), SERVICE_EXIT_CODE 2" \
    test "$(service_field WIN32_EXIT_CODE)/$(service_field SERVICE_EXIT_CODE)" = "1066/2"
sleep 12
check "still STOPPED 12 s later (no restart loop)" test "$(service_state)" = STOPPED
check "agent.log says why" grep -q 'TOKEN file is missing' "$CONFIG_DIR/agent.log"

step "Access of the configuration directory"
# The service gives C:\ProgramData\quorvanta_agent a protected access list at
# every start: LocalSystem and Administrators, full control, nobody else.
# Wine keeps a file's access as its Unix mode bits (owner, SYSTEM, Everyone):
# the list itself is checked by test_agent_windows_service.
stat -c '%A %U %n' "$CONFIG_DIR" | indent
w icacls 'C:\ProgramData\quorvanta_agent' | grep -v '^$' | indent || true

step "Configure: TOKEN and .env (API_URL=localhost:PORT, plain HTTP to quorvanta-dev-api)"
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$DEV_API" --port "$PORT" --token "$TOKEN_TEXT" --config "$ROOT/tools/dev_api/example-config.json" \
    --log "$OUT/requests.jsonl" --log-summary >"$OUT/dev-api.log" 2>&1 &
DEV_API_PID=$!
printf '%s\n' "$TOKEN_TEXT" >"$CONFIG_DIR/TOKEN"
printf 'API_URL=localhost:%s\nLOG_LEVEL=info\n' "$PORT" >"$CONFIG_DIR/.env"
echo "quorvanta-dev-api on 127.0.0.1:$PORT (pid $DEV_API_PID)" | indent

step "Start: net start $SERVICE"
w net start "$SERVICE" | grep -v '^$' | indent || true
check "state RUNNING" wait_state RUNNING 20
for ((i = 0; i < 90; i++)); do
    [ -s "$OUT/requests.jsonl" ] && [ -s "$CONFIG_DIR/MACHINE_ID" ] && break
    sleep 1
done
check "the service posted to quorvanta-dev-api" test -s "$OUT/requests.jsonl"
head -c 600 "$OUT/requests.jsonl" | head -n 2 | indent
check "MACHINE_ID written by the agent" test -s "$CONFIG_DIR/MACHINE_ID"
{ head -n 3 "$CONFIG_DIR/agent.log" || true; } | indent

step "Stop: sc stop $SERVICE"
w sc stop "$SERVICE" | grep -E 'STATE|WAIT_HINT' | indent
check "state STOPPED" wait_state STOPPED 60
query | grep -E 'STATE|EXIT_CODE' | indent
check "WIN32_EXIT_CODE 0, SERVICE_EXIT_CODE 0" \
    test "$(service_field WIN32_EXIT_CODE)/$(service_field SERVICE_EXIT_CODE)" = "0/0"
{ tail -n 3 "$CONFIG_DIR/agent.log" || true; } | indent
check "the orderly shutdown line is in agent.log" \
    grep -q 'quorvanta agent shutting down. Please wait...' "$CONFIG_DIR/agent.log"

step "Upgrade: msiexec /i $(basename "$MSI_UPGRADE") /qn"
before_token=$(digest "$CONFIG_DIR/TOKEN")
before_id=$(digest "$CONFIG_DIR/MACHINE_ID")
before_env=$(digest "$CONFIG_DIR/.env")
rc=0
"$WINE" msiexec /i "$(winpath "$MSI_UPGRADE")" /qn /l*v "$(winpath "$OUT/upgrade.log")" </dev/null >/dev/null 2>&1 || rc=$?
check "msiexec exit status 0 (was $rc)" test "$rc" = 0
versions=$(w reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s | grep -A0 -E 'DisplayVersion' || true)
echo "$versions" | indent
check "one product installed, version $UPGRADE_VERSION" test "$(grep -c DisplayVersion <<<"$versions")/$(grep -o '[0-9.]*$' <<<"$versions" | head -n 1)" = "1/$UPGRADE_VERSION"
check "TOKEN kept byte for byte" test "$(digest "$CONFIG_DIR/TOKEN")" = "$before_token"
check "MACHINE_ID kept byte for byte" test "$(digest "$CONFIG_DIR/MACHINE_ID")" = "$before_id"
check ".env kept byte for byte" test "$(digest "$CONFIG_DIR/.env")" = "$before_env"
printf 'sha256 TOKEN %s\nsha256 MACHINE_ID %s\nsha256 .env %s\n' "$before_token" "$before_id" "$before_env" | indent
check "the service is registered after the upgrade" service_registered
check "the upgraded program is in place" cmp -s "$PROGRAM_DIR/quorvanta-agent.exe" "$PACKAGED"
posted=$(wc -l <"$OUT/requests.jsonl")
[ "$(service_state)" = RUNNING ] || w sc start "$SERVICE" >/dev/null || true
check "it runs again" wait_state RUNNING 20
for ((i = 0; i < 60; i++)); do
    [ "$(wc -l <"$OUT/requests.jsonl")" -gt "$posted" ] && break
    sleep 1
done
check "and posts again as the same host" test "$(wc -l <"$OUT/requests.jsonl")" -gt "$posted"
w sc stop "$SERVICE" >/dev/null || true
wait_state STOPPED 60 || true

step "Uninstall: msiexec /x $(basename "$MSI_UPGRADE") /qn"
rc=0
"$WINE" msiexec /x "$(winpath "$MSI_UPGRADE")" /qn /l*v "$(winpath "$OUT/uninstall.log")" </dev/null >/dev/null 2>&1 || rc=$?
check "msiexec exit status 0 (was $rc)" test "$rc" = 0
check "program removed" test ! -e "$PROGRAM_DIR/quorvanta-agent.exe"
# Wine's service manager drops the key once the last handle is closed.
service_key_gone() {
    local i
    for ((i = 0; i < 20; i++)); do
        service_registered || return 0
        sleep 0.5
    done
    return 1
}
check "service removed (its registry key gone)" service_key_gone
{ ls -la "$CONFIG_DIR" || true; } | tail -n +4 | awk '{print $1, $5, $9}' | indent
check "TOKEN, MACHINE_ID, .env kept (byte for byte)" test \
    "$(digest "$CONFIG_DIR/TOKEN") $(digest "$CONFIG_DIR/MACHINE_ID") $(digest "$CONFIG_DIR/.env")" = \
    "$before_token $before_id $before_env"

step "Result"
if [ "$failures" = 0 ]; then
    echo "   every check passed"
else
    echo "   $failures check(s) failed"
    exit 1
fi
