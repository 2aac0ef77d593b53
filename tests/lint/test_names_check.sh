#!/usr/bin/env bash
# Every test name fits ctest's output in 100 columns: ctest pads each result
# line to the longest name, after "NNN/NNN Test #NNN: " and before
# "   Passed   12.34 sec".
#
# Usage: test_names_check.sh BUILD_DIR
set -euo pipefail
longest=55
ctest --test-dir "$1" -N | sed -n 's/^ *Test *#[0-9]*: //p' | {
  bad=0 count=0
  while read -r name; do
    count=$((count + 1))
    if [ "${#name}" -gt "$longest" ]; then
      echo "${#name} characters, at most $longest: $name"
      bad=1
    fi
  done
  [ "$bad" -eq 0 ] && echo "test names: $count names of at most $longest characters"
  exit "$bad"
}
