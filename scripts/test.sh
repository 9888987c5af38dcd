#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the whole
# suite (warnings are errors) in a tree built with AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/sanitizers.sh asan), with every fuzz
# target run over its seed files; as root, the Debian package test (an
# optimised build of the agent that must compile without a warning); the
# threaded parts under ThreadSanitizer; the Windows cross build and its tests
# under Wine (scripts/windows.sh). Arguments go to ctest.
#   QV_QUICK=1 bash scripts/test.sh    only a plain optimised build and the suite
#   QV_FUZZ_SECONDS=N                  also a libFuzzer run of N seconds per
#                                      fuzz target (scripts/fuzz.sh, a clang tree)
# The suite runs once, in the sanitizer tree: a plain tree beside it would
# build and run the same tests a second time, a quarter of the whole run.
# Fuzzing proper needs hours, not the seconds a CI run can give it; it runs
# outside CI (scripts/fuzz.sh 3600 TARGET), and CI keeps the targets building
# and running over their seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test

t0=$(date +%s)
stage() { echo "== $1 ($(($(date +%s) - t0)) s since start)"; }

if [ "${QV_QUICK:-0}" = 1 ]; then
    stage "build"
    # Line tables only (-g1) and lld: quicker to compile and much quicker to
    # link (over a hundred test programs). The fuzz targets are built too
    # (each runs once over its seed files as a test).
    cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON -DQV_BUILD_FUZZ=ON \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
        -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld >/dev/null
    cmake --build build-test -j"$(nproc)"
    stage "test suite"
    (cd build-test && ctest --output-on-failure --timeout 600 "$@")
    stage "done"
    exit 0
fi
stage "the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer"
JOBS="$(nproc)" bash scripts/sanitizers.sh asan "$@"
stage "Debian package"
if [ "$(id -u)" -eq 0 ]; then
    bash tests/packaging/package_test.sh
else
    echo "SKIP tests/packaging/package_test.sh (needs root)"
fi
if [ -n "${QV_FUZZ_SECONDS:-}" ]; then
    stage "fuzz targets, $QV_FUZZ_SECONDS s each"
    JOBS="$(nproc)" bash scripts/fuzz.sh "$QV_FUZZ_SECONDS"
fi
stage "ThreadSanitizer: the threaded parts"
JOBS="$(nproc)" bash scripts/sanitizers.sh tsan
stage "Windows: the mingw-w64 cross build, its tests under Wine"
# The exe's upload and the installer's run post to the development API of
# the sanitizer tree (a Linux program; no plain tree is built here).
QV_DEV_API="$PWD/build-asan/quorvanta-dev-api" JOBS="$(nproc)" bash scripts/windows.sh
stage "done"
