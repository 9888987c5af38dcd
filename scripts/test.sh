#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the whole
# suite (warnings are errors); as root, the Debian package test; the whole
# suite under AddressSanitizer and UndefinedBehaviorSanitizer and the threaded
# parts under ThreadSanitizer (scripts/sanitizers.sh); a short run of every
# fuzz target (scripts/fuzz.sh); the Windows cross build and its tests under
# Wine (scripts/windows.sh). Arguments go to ctest.
#   QV_QUICK=1 bash scripts/test.sh    only the build and the suite
#   QV_FUZZ_SECONDS=N                  seconds per fuzz target (default 15)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test

t0=$(date +%s)
stage() { echo "== $1 ($(($(date +%s) - t0)) s since start)"; }

stage "build"
# The fuzz targets are built too (each runs once over its seed files as a
# test), so that the ordinary build keeps them compiling.
# Line tables only (-g1) and lld: the same tests, quicker to compile and
# much quicker to link (over a hundred test programs).
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON -DQV_BUILD_FUZZ=ON \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld >/dev/null
cmake --build build-test -j"$(nproc)"
stage "test suite"
(cd build-test && ctest --output-on-failure --timeout 600 "$@")
if [ "${QV_QUICK:-0}" = 1 ]; then
    exit 0
fi
stage "Debian package"
if [ "$(id -u)" -eq 0 ]; then
    bash tests/packaging/package_test.sh
else
    echo "SKIP tests/packaging/package_test.sh (needs root)"
fi
# The sanitizer trees are built one after the other: two side by side only
# thrash on two cores.
stage "AddressSanitizer + UndefinedBehaviorSanitizer: the whole suite"
JOBS="$(nproc)" bash scripts/sanitizers.sh asan
stage "fuzz targets, a short run each"
JOBS="$(nproc)" bash scripts/fuzz.sh "${QV_FUZZ_SECONDS:-15}"
stage "ThreadSanitizer: the threaded parts"
JOBS="$(nproc)" bash scripts/sanitizers.sh tsan
stage "Windows: the mingw-w64 cross build, its tests under Wine"
JOBS="$(nproc)" bash scripts/windows.sh
stage "done"
