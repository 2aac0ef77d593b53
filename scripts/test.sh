#!/usr/bin/env bash
# Builds everything (the IA32 image, the host build, the simulator, the
# tools, the tests, and in sub-builds the fuzz targets and the same sources
# as a GCC Release build in build/release, warnings as errors and no
# sanitizers), and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test
cmake -S . -B build -G Ninja -DTARVIK_REQUIRE_TESTS=ON >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)" "$@"
