#!/usr/bin/env bash
# Builds the Debian package from a copy of the source tree and checks it in a
# throw-away root: an overlay of the running system in a private mount
# namespace, so installing, upgrading and purging never touch the host.
#
# Checks: lintian shows no error; the sudoers file passes visudo and allows
# exactly the listed command lines; install creates the account, the
# configuration directory and the files with their owners and modes;
# systemd-analyze verify accepts the unit, which sets nothing that would
# turn NoNewPrivileges on; the packaged agent, run as the service account
# with the unit's capability bounding set and a notification socket of the
# test's own, sends READY=1 and then WATCHDOG=1 on every cycle, reaches the
# storage tools through sudo and posts its samples to quorvanta-dev-api; an
# upgrade keeps TOKEN, MACHINE_ID and .env byte for byte and the account's
# groups as they were; remove keeps the files; purge removes them.
#
# One PASS or FAIL line per check; the exit status is 0 only when all pass.
# Needs root, overlayfs and mount namespaces; no network.
#
# Usage (as root): tests/packaging/package_test.sh
#   QV_DEB=path/to/quorvanta-agent_*.deb  use a package already built
#   QV_DEV_API=path/to/quorvanta-dev-api  (with QV_DEB) the development API
#   QV_JOBS=N                             parallel jobs of the build (nproc)
#   QV_KEEP=1                             keep the scratch directory
set -euo pipefail

SOURCE_DIR="$(cd "$(dirname "$0")/../.." && pwd)"
SELF="$SOURCE_DIR/tests/packaging/package_test.sh"
PKG=quorvanta-agent
CONFDIR=/etc/quorvanta_agent

failures=0
pass() { printf 'PASS %s\n' "$*"; }
fail() { printf 'FAIL %s\n' "$*"; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...
    local what="$1"; shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
die() { printf 'FAIL %s\n' "$*"; exit 1; }

# ---------------------------------------------------------------------------
# Inside the private mount namespace: everything that installs.
# ---------------------------------------------------------------------------
in_root() { chroot "$ROOT" "$@"; }

man_page_clean() {
    test -z "$(in_root man --warnings -l /usr/share/man/man8/quorvanta-agent.8.gz 2>&1 >/dev/null)"
}

# The capabilities the unit takes from the service's bounding set, as
# setpriv options: sudo and the tools it runs must work without them.
bounding_set_of_unit() {
    local caps
    caps="$(sed -n 's/^CapabilityBoundingSet=~//p' "$ROOT/lib/systemd/system/quorvanta-agent.service" | tr 'A-Z ' 'a-z\n' | sed -n 's/^cap_/-/p' | paste -sd, -)"
    if [ -n "$caps" ]; then printf -- '--bounding-set=%s' "$caps"; fi
}

# Runs a command inside the root as the service account; chroot and setpriv
# exec, so a signal to the process reaches the command itself.
AS_AGENT=(setpriv --reuid=quorvanta --regid=quorvanta --init-groups
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin)

stat_of() { in_root stat -c '%U:%G %a' "$1" 2>/dev/null || echo missing; }

expect_stat() {  # expect_stat PATH "OWNER:GROUP MODE"
    local got; got="$(stat_of "$1")"
    if [ "$got" = "$2" ]; then pass "$1 is $2"; else fail "$1 is '$got', expected '$2'"; fi
}

# Processes the test started inside the root, stopped on every way out.
STARTED=()
stop_started() {
    local pid
    for pid in "${STARTED[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${STARTED[@]}"; do wait "$pid" 2>/dev/null || true; done
    STARTED=()
}

# A datagram listener standing in for systemd's notification socket: one
# line per message with its arrival time. Sets LISTENER.
notify_listener() {  # notify_listener SOCKET LOG
    chroot "$ROOT" python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
out = open(sys.argv[2], "a", buffering=1)
while True:
    msg = s.recv(4096).decode("utf-8", "replace")
    for line in msg.split("\n"):
        if line:
            out.write("%.3f %s\n" % (time.monotonic(), line))
' "$1" "$2" </dev/null >/dev/null 2>&1 &
    LISTENER=$!
    STARTED+=("$LISTENER")
    wait_for -S "$ROOT$1" 10 || fail "notification listener did not start"
    chmod 0666 "$ROOT$1"
}

# The development API (quorvanta-dev-api) on loopback, plain HTTP: checks the
# bearer token, answers /collect with a configuration that turns collection
# on at a 1 s interval and logs every request. It runs outside the root, in
# the same network namespace, and stops by itself after 120 s. Sets
# API_PORT and API_LOG.
dev_api() {  # dev_api TOKEN
    local dir="$WORK/dev-api"
    mkdir -p "$dir"
    printf '%s\n' '{"enabled": true, "interval": 1, "request_options": {"timeout": 5, "retry": 3, "retry_interval": 1}}' \
        >"$dir/config.json"
    API_LOG="$dir/requests.jsonl"
    : >"$API_LOG"
    "$DEV_API" --port 0 --token "$1" --config "$dir/config.json" --log "$API_LOG" \
        --max-seconds 120 </dev/null >"$dir/stdout" 2>"$dir/stderr" &
    STARTED+=("$!")
    local i
    API_PORT=""
    for ((i = 0; i < 100; i++)); do
        API_PORT="$(sed -n 's/^listening on \([0-9][0-9]*\)$/\1/p' "$dir/stdout")"
        [ -n "$API_PORT" ] && return 0
        sleep 0.1
    done
    fail "quorvanta-dev-api did not start: $(cat "$dir/stderr")"
    return 1
}

wait_for() {  # wait_for TEST-OPTION PATH SECONDS
    local i
    for ((i = 0; i < $3 * 10; i++)); do
        test "$1" "$2" && return 0
        sleep 0.1
    done
    return 1
}

# Command lines the service account may and may not run through sudo.
SUDO_ALLOWED=(
    "/usr/sbin/smartctl --version"
    "/usr/sbin/smartctl --scan"
    "/usr/sbin/smartctl -i /dev/sda"
    "/usr/sbin/smartctl -i /dev/nvme0"
    "/usr/sbin/smartctl -i /dev/bus/0"
    "/usr/sbin/smartctl -A -H /dev/sdab"
    "/usr/sbin/smartctl -A -H /dev/nvme1n1"
    "/usr/sbin/nvme version"
    "/usr/sbin/nvme smart-log /dev/nvme0 -o json"
    "/usr/sbin/nvme smart-log /dev/nvme0n1 -o json"
    "/usr/sbin/mdadm --version"
    "/usr/sbin/mdadm --detail /dev/md0"
    "/usr/sbin/mdadm --detail /dev/md127"
    "/usr/bin/fail2ban-client status"
    "/usr/bin/fail2ban-client version"
    "/usr/bin/fail2ban-client status sshd"
    "/usr/bin/fail2ban-client status nginx-http-auth"
)
SUDO_REFUSED=(
    "/usr/sbin/smartctl"                                   # no arguments: anything goes
    "/usr/sbin/smartctl --version --scan"
    "/usr/sbin/smartctl -i /dev/sda -s off"               # an option after the device
    "/usr/sbin/smartctl -i /dev/sda --smart=off"
    "/usr/sbin/smartctl -i /dev/sda /dev/sdb"
    "/usr/sbin/smartctl -i /dev/../etc/shadow"
    "/usr/sbin/smartctl -i /dev/shm/x"                    # world-writable: a link anywhere
    "/usr/sbin/smartctl -i /etc/shadow"
    "/usr/sbin/smartctl -t long /dev/sda"
    "/usr/sbin/smartctl -A -H /dev/sda -d sat"
    "/usr/sbin/nvme format /dev/nvme0"
    "/usr/sbin/nvme smart-log /dev/nvme0 -o json -o normal"
    "/usr/sbin/nvme smart-log /dev/sda -o json"
    "/usr/sbin/mdadm --detail /dev/md0 --stop"
    "/usr/sbin/mdadm --stop /dev/md0"
    "/usr/sbin/mdadm --detail /dev/sda"
    "/usr/bin/fail2ban-client stop"
    "/usr/bin/fail2ban-client set sshd unbanip 1.2.3.4"
    "/usr/bin/fail2ban-client status sshd extra"
    "/usr/bin/fail2ban-client status -h"
    "/usr/bin/fail2ban-client -c /tmp status"
    "/bin/sh -c id"
    "/usr/bin/id"
)

check_sudo_rules() {
    local cmd
    for cmd in "${SUDO_ALLOWED[@]}"; do
        # shellcheck disable=SC2086
        if in_root sudo -n -l -U quorvanta $cmd >/dev/null 2>&1; then
            pass "sudo allows: $cmd"
        else
            fail "sudo refuses what the agent runs: $cmd"
        fi
    done
    for cmd in "${SUDO_REFUSED[@]}"; do
        # shellcheck disable=SC2086
        if in_root sudo -n -l -U quorvanta $cmd >/dev/null 2>&1; then
            fail "sudo allows: $cmd"
        else
            pass "sudo refuses: $cmd"
        fi
    done
}

check_fresh_install() {
    local passwd home shell uid
    passwd="$(in_root getent passwd quorvanta || true)"
    [ -n "$passwd" ] || { fail "account quorvanta created"; return; }
    uid="$(cut -d: -f3 <<<"$passwd")"; home="$(cut -d: -f6 <<<"$passwd")"; shell="$(cut -d: -f7 <<<"$passwd")"
    check "quorvanta is a system account (uid $uid)" test "$uid" -lt 1000
    check "quorvanta has no home ($home) and no login shell ($shell)" \
        test "$home" = /nonexistent -a "$shell" = /usr/sbin/nologin
    check "group quorvanta exists" test -n "$(in_root getent group quorvanta)"

    local group groups expected="" got
    for group in docker libvirt adm; do
        if in_root getent group "$group" >/dev/null; then expected+="$group "; fi
    done
    groups=" $(in_root id -nG quorvanta) "
    got=""
    for group in docker libvirt adm; do
        if [[ "$groups" == *" $group "* ]]; then got+="$group "; fi
    done
    check "quorvanta is in the capability groups the host has (${expected:-none})" test "$got" = "$expected"

    expect_stat "$CONFDIR" "quorvanta:quorvanta 750"
    check "$CONFDIR starts empty" test -z "$(ls -A "$ROOT$CONFDIR")"
    expect_stat /usr/sbin/quorvanta-agent "root:root 755"
    expect_stat /lib/systemd/system/quorvanta-agent.service "root:root 644"
    expect_stat /etc/sudoers.d/quorvanta-agent "root:root 440"
    expect_stat /usr/share/man/man8/quorvanta-agent.8.gz "root:root 644"
    expect_stat /usr/share/quorvanta-agent/env.example "root:root 644"
    check "the unit is enabled" test -L "$ROOT/etc/systemd/system/multi-user.target.wants/quorvanta-agent.service"
    check "the sudoers file is a conffile" grep -qx /etc/sudoers.d/quorvanta-agent "$ROOT/var/lib/dpkg/info/$PKG.conffiles"
    check "the installed agent prints its version" \
        test "$(in_root /usr/sbin/quorvanta-agent --version)" = "quorvanta-agent 1.8.1"
    if in_root sh -c 'command -v man' >/dev/null; then
        check "the man page renders without warnings" man_page_clean
    else
        check "the man page is a gzipped man page" sh -c "zcat '$ROOT/usr/share/man/man8/quorvanta-agent.8.gz' | head -n 1 | grep -q '^\.TH QUORVANTA-AGENT 8'"
    fi

    local out
    if out="$(in_root systemd-analyze verify /lib/systemd/system/quorvanta-agent.service 2>&1)" && [ -z "$out" ]; then
        pass "systemd-analyze verify accepts the unit"
    else
        fail "systemd-analyze verify: $out"
    fi
    # sudo is set-user-ID: NoNewPrivileges= and every option that implies it
    # for a service with User= would make each sudo run fail.
    local nnp
    nnp="$(grep -E '^(NoNewPrivileges=(yes|true|on|1)|(SystemCallFilter|SystemCallArchitectures|SystemCallLog|RestrictAddressFamilies|RestrictNamespaces|PrivateDevices|ProtectHostname|ProtectClock|ProtectKernelTunables|ProtectKernelModules|ProtectKernelLogs|MemoryDenyWriteExecute|RestrictRealtime|RestrictSUIDSGID|LockPersonality|DynamicUser)=)' \
        "$ROOT/lib/systemd/system/quorvanta-agent.service" || true)"
    check "the unit sets nothing that implies NoNewPrivileges=yes${nnp:+ (found: $nnp)}" test -z "$nnp"
    if out="$(in_root visudo -c -f /etc/sudoers.d/quorvanta-agent 2>&1)"; then
        pass "visudo -c -f accepts the installed /etc/sudoers.d/quorvanta-agent"
    else
        fail "visudo -c -f /etc/sudoers.d/quorvanta-agent: $out"
    fi
    if out="$(in_root visudo -c 2>&1)"; then
        pass "visudo -c accepts the whole sudo configuration"
    else
        fail "visudo -c: $out"
    fi
    in_root systemd-analyze security --offline=true --no-pager /lib/systemd/system/quorvanta-agent.service 2>/dev/null \
        | tail -n 1 | sed 's/^/INFO systemd-analyze security: /'
}

# The agent, run as the service account, talks to the notification socket.
check_notifications() {
    printf 'test-token-%s\n' "$$" >"$ROOT$CONFDIR/TOKEN"
    in_root chown quorvanta:quorvanta "$CONFDIR/TOKEN"
    chmod 0600 "$ROOT$CONFDIR/TOKEN"
    mkdir -p "$ROOT/run/qv-test"

    # One dry-run cycle: READY=1, one WATCHDOG=1, status 0; the sudo rules
    # open the storage capabilities to the account.
    local out status
    notify_listener /run/qv-test/dry.sock /run/qv-test/dry.log
    status=0
    # With the unit's capability bounding set, as under systemd.
    local bounding
    bounding="$(bounding_set_of_unit)"
    out="$(chroot "$ROOT" "${AS_AGENT[@]:0:4}" ${bounding:+"$bounding"} "${AS_AGENT[@]:4}" \
        NOTIFY_SOCKET=/run/qv-test/dry.sock timeout 120 /usr/sbin/quorvanta-agent --dry-run 2>&1)" || status=$?
    sleep 0.2
    stop_started
    check "dry run as quorvanta ends with status 0 (got $status)" test "$status" -eq 0
    check "dry run sends READY=1 then WATCHDOG=1" \
        test "$(cut -d' ' -f2 "$ROOT/run/qv-test/dry.log" | tr '\n' ' ')" = "READY=1 WATCHDOG=1 "
    check "sudo smartctl is available to the service account" grep -q '"smart_storage": true' <<<"$out"
    check "sudo mdadm is available to the service account" grep -q '"raid_storage": true' <<<"$out"
    check "the agent wrote MACHINE_ID as quorvanta" test "$(stat_of "$CONFDIR/MACHINE_ID" | cut -d' ' -f1)" = quorvanta:quorvanta

    # The running service: READY=1 once, then WATCHDOG=1 at every cycle.
    local agent count samples i
    notify_listener /run/qv-test/live.sock /run/qv-test/live.log
    dev_api "test-token-$$" || return 0
    chroot "$ROOT" "${AS_AGENT[@]:0:4}" ${bounding:+"$bounding"} "${AS_AGENT[@]:4}" \
        NOTIFY_SOCKET=/run/qv-test/live.sock API_URL="localhost:$API_PORT" \
        /usr/sbin/quorvanta-agent >"$WORK/live-agent.log" 2>&1 &
    agent=$!
    STARTED+=("$agent")
    count=0
    for ((i = 0; i < 300; i++)); do
        count="$(grep -c ' WATCHDOG=1$' "$ROOT/run/qv-test/live.log" 2>/dev/null || true)"
        [ "${count:-0}" -ge 4 ] && break
        sleep 0.1
    done
    kill -TERM "$agent" 2>/dev/null || true
    status=0
    wait "$agent" || status=$?
    stop_started
    # Samples (not configuration requests) the API accepted with the token.
    samples="$(grep '"endpoint":"/collect"' "$API_LOG" | grep '"credential":"token"' | grep '"status":200' \
        | grep -vc '"get_config":true' || true)"
    check "the service ends with status 0 on SIGTERM (got $status)" test "$status" -eq 0
    check "the API received samples with the token from TOKEN ($samples)" test "${samples:-0}" -ge 2
    check "one WATCHDOG=1 per pass: at least one per sample received ($count >= $samples)" test "${count:-0}" -ge "${samples:-0}"
    check "the service sends READY=1 first, once" \
        test "$(head -n 1 "$ROOT/run/qv-test/live.log" | cut -d' ' -f2)/$(grep -c ' READY=1$' "$ROOT/run/qv-test/live.log")" = "READY=1/1"
    check "the service sends WATCHDOG=1 on every cycle ($count within 30 s)" test "${count:-0}" -ge 4
    if [ "$status" -ne 0 ] || [ "${count:-0}" -lt 4 ]; then sed 's/^/     agent: /' "$WORK/live-agent.log" | tail -n 30; fi
}

snapshot_config() {  # snapshot_config DEST
    mkdir -p "$1"
    local f
    for f in TOKEN MACHINE_ID .env; do
        cp -a "$ROOT$CONFDIR/$f" "$1/$f"
        stat_of "$CONFDIR/$f" >"$1/$f.stat"
    done
}

same_config() {  # same_config SNAPSHOT
    local f ok=0
    for f in TOKEN MACHINE_ID .env; do
        if ! cmp -s "$1/$f" "$ROOT$CONFDIR/$f"; then echo "     $f changed"; ok=1; fi
        if [ "$(cat "$1/$f.stat")" != "$(stat_of "$CONFDIR/$f")" ]; then echo "     $f owner or mode changed"; ok=1; fi
    done
    return $ok
}

# A newer version of the same package, for the upgrade path.
make_newer_package() {  # make_newer_package DEB OUT
    local tree="$WORK/newer"
    rm -rf "$tree"
    dpkg-deb -R "$1" "$tree"
    sed -i 's/^Version: .*/&+upgradetest1/' "$tree/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$tree" "$2" >/dev/null
}

in_namespace() {
    trap stop_started EXIT
    ROOT="$WORK/root"
    mkdir -p "$ROOT" "$WORK/upper" "$WORK/work"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$WORK/upper,workdir=$WORK/work" "$ROOT" \
        || die "cannot mount an overlay of / (the test needs root and overlayfs)"
    mount --rbind /proc "$ROOT/proc"
    mount --rbind /sys "$ROOT/sys"
    mount --rbind /dev "$ROOT/dev"
    mount -t tmpfs tmpfs "$ROOT/run"
    mount -t tmpfs tmpfs "$ROOT/tmp"
    mkdir -p "$ROOT/run/lock"

    # Start from a root without the package and its traces.
    # shellcheck disable=SC2016
    if in_root dpkg-query -W -f='${db:Status-Status}' "$PKG" 2>/dev/null | grep -q .; then
        in_root dpkg --purge "$PKG" >/dev/null
    fi
    in_root getent passwd quorvanta >/dev/null && in_root userdel quorvanta
    in_root getent group quorvanta >/dev/null && in_root groupdel quorvanta
    rm -rf "$ROOT$CONFDIR"

    cp "$DEB" "$ROOT/tmp/$PKG.deb"
    make_newer_package "$DEB" "$ROOT/tmp/$PKG-newer.deb"

    echo "== install"
    in_root env DEBIAN_FRONTEND=noninteractive dpkg -i "/tmp/$PKG.deb" >"$WORK/install.log" 2>&1 \
        || { cat "$WORK/install.log"; die "dpkg -i failed"; }
    check_fresh_install
    echo "== sudo rules"
    check_sudo_rules
    echo "== notifications"
    check_notifications

    echo "== upgrade"
    printf 'API_URL=localhost:1\n# kept as written\n' >"$ROOT$CONFDIR/.env"
    in_root chown quorvanta:quorvanta "$CONFDIR/.env"
    chmod 0640 "$ROOT$CONFDIR/.env"
    # A token without a final line break and with a blank at its end: any
    # rewrite would show.
    printf 'tok-%s \t' "$$" >"$ROOT$CONFDIR/TOKEN"
    snapshot_config "$WORK/before-upgrade"
    # The administrator took a group away; the upgrade must not add it back.
    in_root gpasswd -d quorvanta adm >/dev/null 2>&1 || true
    in_root env DEBIAN_FRONTEND=noninteractive dpkg -i "/tmp/$PKG-newer.deb" >"$WORK/upgrade.log" 2>&1 \
        || { cat "$WORK/upgrade.log"; die "upgrade failed"; }
    check "upgrade installed the newer version" \
        sh -c "chroot '$ROOT' dpkg-query -W -f='\${Version}' $PKG | grep -q upgradetest1"
    check "upgrade keeps TOKEN, MACHINE_ID and .env byte for byte, with owner and mode" same_config "$WORK/before-upgrade"
    expect_stat "$CONFDIR" "quorvanta:quorvanta 750"
    check "upgrade leaves the account's groups as they were (no adm)" \
        sh -c "! chroot '$ROOT' id -nG quorvanta | tr ' ' '\n' | grep -qx adm"

    echo "== remove"
    in_root dpkg -r "$PKG" >"$WORK/remove.log" 2>&1 || { cat "$WORK/remove.log"; die "dpkg -r failed"; }
    check "remove takes the agent away" test ! -e "$ROOT/usr/sbin/quorvanta-agent"
    check "remove keeps TOKEN, MACHINE_ID and .env" same_config "$WORK/before-upgrade"

    echo "== reinstall after remove"
    in_root dpkg -i "/tmp/$PKG-newer.deb" >"$WORK/reinstall.log" 2>&1 || { cat "$WORK/reinstall.log"; die "reinstall failed"; }
    check "reinstall keeps TOKEN, MACHINE_ID and .env" same_config "$WORK/before-upgrade"

    echo "== purge"
    in_root dpkg --purge "$PKG" >"$WORK/purge.log" 2>&1 || { cat "$WORK/purge.log"; die "dpkg --purge failed"; }
    check "purge removes $CONFDIR" test ! -e "$ROOT$CONFDIR"
    check "purge removes the sudo rules" test ! -e "$ROOT/etc/sudoers.d/quorvanta-agent"
    check "purge removes the unit's enablement" \
        test ! -e "$ROOT/etc/systemd/system/multi-user.target.wants/quorvanta-agent.service"
    check "visudo -c still accepts the sudo configuration" in_root visudo -c -q

    [ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
    echo "all checks passed"
}

# ---------------------------------------------------------------------------
# Outside: build, static checks, then the namespace.
# ---------------------------------------------------------------------------
build_package() {
    local tree="$WORK/src/$PKG"
    mkdir -p "$tree"
    # The working tree without the version control and build directories.
    tar -C "$SOURCE_DIR" -c --exclude=./.git --exclude='./build*' --exclude=./debian/build \
        --exclude='./debian/.debhelper' --exclude="./debian/$PKG" . | tar -C "$tree" -x
    echo "== building the package (log: $WORK/build.log)"
    (cd "$tree" && dpkg-buildpackage -b -us -uc -j"${QV_JOBS:-$(nproc)}") >"$WORK/build.log" 2>&1 \
        || { tail -n 40 "$WORK/build.log"; die "dpkg-buildpackage failed"; }
    # The package is the one optimised build of the agent: warnings that
    # only optimisation brings out (bounds, overflows, uninitialised use)
    # show here, and the agent's own files must have none.
    local warnings
    warnings="$(grep -E '^[^ ]*/(src|tools)/[^:]+:[0-9]+:[0-9]+: warning:' "$WORK/build.log" || true)"
    if [ -n "$warnings" ]; then
        printf '%s\n' "$warnings" | head -n 20
        die "the package build has compiler warnings"
    fi
    # The development API, from the package's own build tree: it needs only
    # the core library that is built already.
    if [ -z "${QV_DEV_API:-}" ]; then
        cmake --build "$tree/debian/build" -j"${QV_JOBS:-$(nproc)}" --target quorvanta-dev-api >>"$WORK/build.log" 2>&1 \
            || { tail -n 40 "$WORK/build.log"; die "building quorvanta-dev-api failed"; }
        DEV_API="$tree/debian/build/quorvanta-dev-api"
    fi
    local f
    DEB=""
    for f in "$WORK/src/${PKG}"_*.deb; do
        [ -e "$f" ] && DEB="$f"
    done
    [ -n "$DEB" ] || die "no package built"
}

main() {
    [ "$(id -u)" -eq 0 ] || die "run as root"
    WORK="$(mktemp -d /var/tmp/qv-package-test.XXXXXX)"
    export WORK
    if [ -z "${QV_KEEP:-}" ]; then trap 'rm -rf "$WORK"' EXIT; else echo "scratch: $WORK"; fi

    DEV_API=""
    if [ -n "${QV_DEV_API:-}" ]; then DEV_API="$(realpath "$QV_DEV_API")"; fi
    if [ -n "${QV_DEB:-}" ]; then DEB="$(realpath "$QV_DEB")"; else build_package; fi
    echo "package: $DEB"
    if [ -z "$DEV_API" ] || [ ! -x "$DEV_API" ]; then die "no quorvanta-dev-api (give QV_DEV_API with QV_DEB)"; fi

    echo "== static checks"
    local out
    if out="$(visudo -c -f "$SOURCE_DIR/packaging/sudoers" 2>&1)"; then pass "visudo -c -f accepts packaging/sudoers"
    else fail "visudo: $out"; fi
    if out="$(lintian --fail-on error "$DEB" 2>&1)"; then
        pass "lintian shows no error"
    else
        fail "lintian shows errors"
    fi
    if [ -n "$out" ]; then printf '%s\n' "$out" | sed 's/^/     lintian: /'; fi

    export DEB DEV_API failures
    local status=0
    unshare --mount --propagation private -- "$SELF" --in-namespace || status=$?
    [ "$status" -eq 0 ] || echo "FAIL package test (status $status)"
    [ "$failures" -eq 0 ] || { echo "$failures static check(s) failed"; exit 1; }
    exit "$status"
}

if [ "${1:-}" = "--in-namespace" ]; then
    in_namespace
else
    main
fi
