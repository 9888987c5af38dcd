#!/usr/bin/env bash
# The Windows stage: cross-builds the agent's Windows tree with mingw-w64
# (cmake/mingw-w64.cmake) and runs its tests under Wine through ctest.
#   bash scripts/windows.sh [ctest arguments]
#   QV_WIN_BUILD=DIR      the build tree (default build-win)
#   JOBS=N                parallel compilations (default: the number of cores)
#   QV_DEV_API=FILE       the development API for the end-to-end upload
#                         (default build/quorvanta-dev-api; left out when absent)
#   QV_E2E_OUT=DIR        where the end-to-end outputs are kept
# Wine runs in a prefix of its own, created in a temporary folder and removed
# at the end; one wineserver (started with -p, persistent) serves every test
# program, so that each starts in a fraction of a second.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${QV_WIN_BUILD:-build-win}"
jobs="${JOBS:-$(nproc)}"
wine_dir=/usr/lib/wine
wine="$wine_dir/wine64"
wineserver="$wine_dir/wineserver"
[ -x "$wine" ] || wine="$(command -v wine64 || command -v wine || true)"
[ -x "$wineserver" ] || wineserver="$(command -v wineserver || true)"
if [ -z "$wine" ] || [ -z "$wineserver" ]; then
    echo "windows.sh: Wine (wine64) is not installed; scripts/install-deps.sh test installs it" >&2
    exit 1
fi

t0=$(date +%s)
last=$t0
step() {
    local now
    now=$(date +%s)
    echo "== $1 (previous step $((now - last)) s, $((now - t0)) s since start)"
    last=$now
}

step "configure $build (mingw-w64)"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DQV_WERROR=ON >/dev/null

step "build"
cmake --build "$build" -j"$jobs"

step "Wine prefix"
WINEPREFIX="$(mktemp -d /tmp/qv-wine.XXXXXX)"
export WINEPREFIX WINEDEBUG=-all QV_WINE="$wine"
stop_wine() {
    "$wineserver" -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT
# One server for the prefix's creation and every test program after it
# (started first: -p fails when a server is already running).
"$wineserver" -p
"$wine" wineboot -i >/dev/null 2>&1

step "tests under Wine"
status=0
(cd "$build" && ctest --output-on-failure --timeout 300 -j"$jobs" "$@") || status=$?

step "end to end under Wine (scripts/windows-e2e.sh)"
# The exe's dry run, and its upload to the development API of the Linux
# build when that is built (QV_DEV_API); outputs in QV_E2E_OUT. It runs
# whatever the unit tests gave: its outcome says something of its own.
e2e_status=0
QV_WIN_BUILD="$build" bash scripts/windows-e2e.sh ${QV_E2E_OUT:+"$QV_E2E_OUT"} || e2e_status=$?
[ "$status" != 0 ] || status=$e2e_status

step "the installer under Wine (scripts/windows-msi.sh)"
# The MSI built with wixl; install, start, post, stop, upgrade and uninstall
# in a prefix of its own (outputs in $build/msi); needs the development API.
if [ "$status" = 0 ] && [ -x "${QV_DEV_API:-build/quorvanta-dev-api}" ]; then
    dev_api=${QV_DEV_API:-build/quorvanta-dev-api}
    QV_BUILD_WIN="$build" QV_BUILD="$(dirname "$dev_api")" \
        bash scripts/windows-msi.sh || status=$?
fi

step "stop Wine"
stop_wine
trap - EXIT
step "done"
exit "$status"
