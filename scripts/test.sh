#!/usr/bin/env bash
# Builds everything (the IA32 image, the host build, the simulator, the
# tools, the tests) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
cmake -S . -B build -G Ninja >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)" "$@"
