#!/usr/bin/env bash
# Builds everything (the IA32 image, the host build, the simulator, the
# tools, the tests), then the same sources as a GCC Release build in
# build/release (warnings as errors, no sanitizers), and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test
cmake -S . -B build -G Ninja -DTARVIK_REQUIRE_TESTS=ON >/dev/null
cmake --build build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIK_SANITIZE=OFF >/dev/null
cmake --build build/release
ctest --test-dir build --output-on-failure -j "$(nproc)" "$@"
