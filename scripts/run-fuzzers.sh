#!/usr/bin/env bash
# Runs every fuzzer built in the given build folder for a fixed number of seconds each, starting
# from the checked-in seeds in fuzz/corpus/<fuzzer>/ (read only: new finds go to a scratch folder).
# Each fuzzer is one process on one core, so as many run at once as there are cores (FUZZ_JOBS
# overrides); each one's output is shown when it ends. Fails if any of them fails.
set -euo pipefail
seeds_root="$(cd "$(dirname "$0")/.." && pwd)/fuzz/corpus"
build=$1
seconds=$2
jobs=${FUZZ_JOBS:-$(nproc)}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# run_one FUZZER: fuzzes into a scratch corpus, output to the scratch folder's log of that fuzzer.
run_one() {
  local f=$1 name corpus seeds=()
  name=$(basename "$f")
  corpus="$scratch/$name.corpus"
  mkdir -p "$corpus"
  [ -d "$seeds_root/$name" ] && seeds=("$seeds_root/$name")
  "$f" -max_total_time="$seconds" -max_len=4096 "$corpus" "${seeds[@]}" >"$scratch/$name.log" 2>&1
}

fuzzers=()
for f in "$build"/fuzz/fuzz_*; do
  [ -x "$f" ] && fuzzers+=("$f")
done
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "no fuzzers built"
  exit 0
fi

status=0
pids=() names=()
# finish I: waits for the I-th fuzzer and shows its output.
finish() {
  local i=$1 rc=0
  wait "${pids[$i]}" || rc=$?
  echo "--- ${names[$i]} for ${seconds}s"
  cat "$scratch/${names[$i]}.log"
  if [ "$rc" -ne 0 ]; then
    echo "--- ${names[$i]} failed (exit $rc)"
    status=1
  fi
}
next=0
for f in "${fuzzers[@]}"; do
  if [ ${#pids[@]} -ge $((next + jobs)) ]; then
    finish "$next"
    next=$((next + 1))
  fi
  names+=("$(basename "$f")")
  run_one "$f" &
  pids+=($!)
done
while [ "$next" -lt ${#pids[@]} ]; do
  finish "$next"
  next=$((next + 1))
done
exit "$status"
