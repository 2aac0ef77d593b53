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

labels=("/bin/true" "empty C++ program (the floor)" "tarvik-sim --version"
  "tarvik-sim boot --executor native --trace none" "tarvik-sim boot --trace none (image)")
commands=("/bin/true" "$work/empty" "$tool --version" "$tool boot --executor native --trace none"
  "$tool boot --trace none")
# Three rounds, the commands taking turns, so that a burst of other work on
# the machine hits them alike; each command's best round counts.
best=()
for round in 1 2 3; do
  for i in "${!commands[@]}"; do
    # shellcheck disable=SC2086  # a command line, split into its words
    us=$(per_run ${commands[$i]})
    if [ "$round" -eq 1 ] || [ "$us" -lt "${best[$i]}" ]; then best[$i]=$us; fi
  done
done
printf '%-48s %9s %9s\n' "command ($runs runs each, best of 3 rounds)" "ms/run" "x floor"
for i in "${!commands[@]}"; do
  awk -v l="${labels[$i]}" -v u="${best[$i]}" -v f="${best[1]}" \
    'BEGIN { printf "%-48s %9.2f %9.2f\n", l, u / 1000, u / f }'
done
