#!/usr/bin/env bash
# The main job: build the module and tarvik-sim, then boot the module on the
# default simulated board. Extra arguments go to `tarvik-sim boot`. The
# integrator's files (FFS, TE, depex, UI and the binary INFs) are packed into
# build/image/ beside the image.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh  # the main job's packages only; the tests need more
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target tarvik-sim tarvik_package
exec build/tarvik-sim boot "$@"
