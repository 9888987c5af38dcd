#!/usr/bin/env bash
# Installs what is needed, builds the agent and runs one dry-run cycle against
# a configuration directory inside the checkout (demo/, with a demo TOKEN).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build build --target quorvanta-agent -j"$(nproc)"
mkdir -p demo
[ -s demo/TOKEN ] || echo "demo-token" > demo/TOKEN
CONFIG_DIR="$PWD/demo" ./build/quorvanta-agent --dry-run
