#!/usr/bin/env bash
# How long tarvik-sim takes to start and finish, against the floor for a
# C++ command: an empty program linked with libstdc++ alone. Each command
# runs 100 times one after another; the figure is wall time per run.
#
#   scripts/startup.sh [path/to/tarvik-sim]    (default: build/release/tarvik-sim)
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-build/release/tarvik-sim}
if [ ! -x "$tool" ]; then
  echo "startup.sh: no tarvik-sim at $tool (build it, or name it)" >&2
  exit 2
fi
runs=100
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The floor: an empty main, linked with libstdc++ as every C++ program is.
printf '#include <iostream>\nint main() { std::ios_base::Init keep; return 0; }\n' >"$work/empty.cpp"
g++ -O2 -o "$work/empty" "$work/empty.cpp"

# Milliseconds per run of the command in "$@", output thrown away.
per_run() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}

floor_us=$(per_run "$work/empty")
printf '%-44s %9s %9s\n' "command ($runs runs each)" "ms/run" "x floor"
row() {
  local label=$1
  shift
  local us
  us=$(per_run "$@")
  awk -v l="$label" -v u="$us" -v f="$floor_us" 'BEGIN { printf "%-44s %9.2f %9.2f\n", l, u / 1000, u / f }'
}
row "/bin/true" /bin/true
row "empty C++ program (the floor)" "$work/empty"
row "tarvik-sim --version" "$tool" --version
row "tarvik-sim boot --executor native --trace none" "$tool" boot --executor native --trace none
row "tarvik-sim boot --trace none (image)" "$tool" boot --trace none
