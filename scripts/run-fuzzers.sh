#!/usr/bin/env bash
# Runs every fuzzer built in the given build folder for a fixed number of seconds each, starting
# from the checked-in seeds in fuzz/corpus/<fuzzer>/ (read only: new finds go to a scratch folder).
set -euo pipefail
seeds_root="$(cd "$(dirname "$0")/.." && pwd)/fuzz/corpus"
build=$1
seconds=$2
found=0
for f in "$build"/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  found=1
  echo "--- $(basename "$f") for ${seconds}s"
  corpus=$(mktemp -d)
  seeds=()
  [ -d "$seeds_root/$(basename "$f")" ] && seeds=("$seeds_root/$(basename "$f")")
  "$f" -max_total_time="$seconds" -max_len=4096 "$corpus" "${seeds[@]}"
  rm -rf "$corpus"
done
[ $found -eq 1 ] || echo "no fuzzers built"
