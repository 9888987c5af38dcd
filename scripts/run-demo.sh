#!/usr/bin/env bash
# Installs what the build needs, builds the agent and runs one dry-run cycle
# on its built-in configuration, against a configuration directory inside the
# checkout (demo/, with a demo TOKEN). Installs no server and starts no
# service; the build's output goes to build/demo-build.log.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
echo "run-demo: building quorvanta-agent (log: build/demo-build.log)"
mkdir -p build
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
[ -f build/CMakeCache.txt ] && generator=()
if ! { cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF &&
       cmake --build build --target quorvanta-agent -j"$(nproc)"; } >build/demo-build.log 2>&1; then
  echo "run-demo: the build failed; the last lines of build/demo-build.log:" >&2
  tail -n 30 build/demo-build.log >&2
  exit 1
fi
mkdir -p demo
[ -s demo/TOKEN ] || echo "demo-token" > demo/TOKEN
CONFIG_DIR="$PWD/demo" ./build/quorvanta-agent --dry-run
