#!/usr/bin/env bash
# Runs every fuzzer built in the given build folder for a fixed number of seconds each.
set -euo pipefail
build=$1
seconds=$2
found=0
for f in "$build"/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  found=1
  echo "--- $(basename "$f") for ${seconds}s"
  corpus=$(mktemp -d)
  "$f" -max_total_time="$seconds" -max_len=4096 "$corpus"
  rm -rf "$corpus"
done
[ $found -eq 1 ] || echo "no fuzzers built"
