#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the whole
# suite (warnings are errors), then, as root, the Debian package test.
# Arguments go to ctest.
#   QV_QUICK=1 bash scripts/test.sh    only the build and the suite
# The sanitizer runs (scripts/sanitizers.sh) and the fuzz targets
# (scripts/fuzz.sh) are run by hand; see README.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

t0=$(date +%s)
stage() { echo "== $1 ($(($(date +%s) - t0)) s since start)"; }

stage "build"
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON >/dev/null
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
stage "done"
