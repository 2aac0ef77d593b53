#!/usr/bin/env bash
# Fuzzes one target for a bounded time and fails on a finding.
#
# Usage: run_fuzzer.sh BINARY SECONDS WORKDIR DICT [-LIBFUZZER_FLAG]... CORPUS_DIR...
#   DICT may be "". The corpus directories are only read: new inputs go to
#   WORKDIR/corpus, a finding's input to WORKDIR/findings/, the whole log to
#   WORKDIR/log. TARVIK_FUZZ_SECONDS overrides SECONDS.
set -euo pipefail
binary=$1 seconds=${TARVIK_FUZZ_SECONDS:-$2} work=$3 dict=$4
shift 4
if [ ! -x "$binary" ]; then
  echo "missing $binary: build the fuzz sub-build (cmake --build build)" >&2
  exit 1
fi
rm -rf "$work"
mkdir -p "$work/corpus" "$work/findings"
args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512
      -print_final_stats=1 -artifact_prefix="$work/findings/")
[ -n "$dict" ] && args+=(-dict="$dict")

status=0
"$binary" "${args[@]}" "$work/corpus" "$@" >"$work/log" 2>&1 || status=$?
grep -E '^(INFO: seed corpus|#[0-9]+ +DONE|Done [0-9]+ runs|stat::number_of_executed_units|stat::peak_rss_mb)' \
  "$work/log" || true
if [ "$status" -ne 0 ]; then
  tail -n 60 "$work/log"
  echo "FINDING (exit status $status); its input is in $work/findings/:"
  ls -l "$work/findings/"
  echo "Once fixed, copy the input into the target's corpus under tests/fuzz/corpus/."
  exit 1
fi
echo "no findings; $(ls "$work/corpus" | wc -l) new inputs in $work/corpus"
