#!/usr/bin/env bash
# Installs what is missing, builds every variant and runs every test.
#   release: every test;  asan: every test (AddressSanitizer + UndefinedBehaviorSanitizer);
#   tsan: the concurrency-heavy areas;  fuzz: each decoder fuzzer for a short fixed time.
# While one variant's tests run, the next variant builds beside them when memory allows.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh

# nproc follows the CPU affinity, so `taskset -c 0,1 scripts/test.sh` runs with two jobs.
jobs=$(nproc)
# A compiler cache makes repeated runs cheap. Paths are hashed relative to the checkout (the build
# maps the checkout's path out of the objects), so a fresh clone reuses what any other clone built.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  # The test programs' precompiled header is cached too; these are what that needs.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

tsan_areas=(platform mirror net api engine download upload share secrets setup provider fpwrite streaming mount)

# Overlapping a build with a test run needs room for both: about 1.5 GB a compile job, 2 GB spare.
available_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null || echo 0)
overlap=0
[ "${available_kb:-0}" -ge $(( (jobs * 1536 + 2048) * 1024 )) ] && overlap=1

stamp() { echo "=== $* ($(date -u +%T))"; }

# build_preset PRESET [TEST-AREA...]: configure and build everything, or only the named test areas.
build_preset() {
  local preset=$1; shift
  cmake --preset "$preset" >/dev/null
  if [ $# -eq 0 ]; then
    cmake --build --preset "$preset" -j "$jobs"
  else
    local targets=() area
    for area in "$@"; do
      [ -d "tests/$area" ] && targets+=("vt_${area}_tests")
    done
    cmake --build --preset "$preset" -j "$jobs" --target "${targets[@]}"
  fi
}

# test_preset PRESET [TEST-AREA...]: run every test, or only the named areas'.
test_preset() {
  local preset=$1; shift
  if [ $# -eq 0 ]; then
    scripts/with-keyring.sh ctest --preset "$preset" -j "$jobs" --timeout 600
  else
    local labels=() area
    for area in "$@"; do
      [ -d "tests/$area" ] && labels+=("$area")
    done
    scripts/with-keyring.sh ctest --preset "$preset" -j "$jobs" --timeout 600 \
      -L "^($(IFS='|'; echo "${labels[*]}"))\$"
  fi
}

fuzz_wanted() { command -v clang++ >/dev/null && [ -f fuzz/CMakeLists.txt ]; }

build_fuzz() {
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVT_FUZZ=ON -DVT_EXTRAS=OFF >/dev/null
  cmake --build build/fuzz -j "$jobs" --target vt_fuzz_all
}

# beside "WHAT" TEST-COMMAND -- BUILD-COMMAND: runs the tests and, next to them (or after them when
# memory is short), the build; the build's output is shown once it ends. Fails if either fails.
beside() {
  local what=$1; shift
  local test_cmd=() build_cmd=()
  while [ "$1" != "--" ]; do test_cmd+=("$1"); shift; done
  shift
  build_cmd=("$@")
  if [ "$overlap" -eq 0 ] || [ ${#build_cmd[@]} -eq 0 ]; then
    "${test_cmd[@]}"
    [ ${#build_cmd[@]} -eq 0 ] || { stamp "build $what"; "${build_cmd[@]}"; }
    return
  fi
  local log status=0
  log=$(mktemp)
  stamp "build $what (beside the tests; output follows them)"
  "${build_cmd[@]}" >"$log" 2>&1 &
  local builder=$!
  "${test_cmd[@]}" || status=$?
  if wait "$builder"; then
    tail -n 3 "$log"
  else
    status=1
    echo "--- build $what failed:"
    cat "$log"
  fi
  rm -f "$log"
  return "$status"
}

stamp "build release"
build_preset release
stamp "test release"
beside asan test_preset release -- build_preset asan
stamp "test asan"
beside tsan test_preset asan -- build_preset tsan "${tsan_areas[@]}"
stamp "test tsan"
if fuzz_wanted; then
  beside fuzz test_preset tsan "${tsan_areas[@]}" -- build_fuzz
  stamp "fuzz"
  scripts/run-fuzzers.sh build/fuzz "${VT_FUZZ_SECONDS:-20}"
else
  test_preset tsan "${tsan_areas[@]}"
fi
stamp "done"
echo "all test runs passed"
