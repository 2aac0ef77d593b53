#!/usr/bin/env bash
# clang-tidy over the host code, with the checks in .clang-tidy; any finding
# fails. Usage: tidy_check.sh BUILD_DIR (holding compile_commands.json).
set -uo pipefail
build=$1
cd "$(dirname "$0")/../.."
mapfile -t files < <(git ls-files 'Simulator/*.cpp' 'Tools/tarvik-sim/*.cpp' 'Tools/lpc/*.cpp')
output=$(printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2>&1)
status=$?
if [ "$status" -ne 0 ] || grep -q -E 'warning:|error:' <<<"$output"; then
  grep -E 'warning:|error:' -A3 <<<"$output"
  echo "tidy: findings above (clang-tidy exit status $status)"
  exit 1
fi
echo "tidy: ${#files[@]} files clean"
