#!/usr/bin/env bash
# Runs one fuzz target for a bounded time on a scratch copy of its seed corpus; prints execs.
# Usage: run_fuzz.sh TARGET SEED_DIR SECONDS
set -euo pipefail
target=$1 seeds=$2 seconds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$seeds" "$work/corpus"
cd "$work"
rc=0
"$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  corpus >"$work/log" 2>&1 || rc=$?
if [ "$rc" -ne 0 ]; then cat "$work/log"; exit "$rc"; fi
grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/log"
