#!/usr/bin/env bash
# Installs what is missing, builds every variant and runs every test.
#   release: every test;  asan: every test (AddressSanitizer + UndefinedBehaviorSanitizer);
#   tsan: the concurrency-heavy areas;  fuzz: each decoder fuzzer for a short fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
# A compiler cache makes repeated runs on one machine cheap; a fresh machine just fills it.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# run_preset PRESET [TEST-AREA...]: build and test everything, or only the named test areas.
run_preset() {
  local preset=$1; shift
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  if [ $# -eq 0 ]; then
    cmake --build --preset "$preset" -j "$jobs"
    scripts/with-keyring.sh ctest --preset "$preset" -j "$jobs" --timeout 600
  else
    local targets=() labels=()
    for area in "$@"; do
      [ -d "tests/$area" ] || continue
      targets+=("vt_${area}_tests"); labels+=("$area")
    done
    cmake --build --preset "$preset" -j "$jobs" --target "${targets[@]}"
    local regex
    regex="^($(IFS='|'; echo "${labels[*]}"))\$"
    scripts/with-keyring.sh ctest --preset "$preset" -j "$jobs" --timeout 600 -L "$regex"
  fi
}

run_preset release
run_preset asan
run_preset tsan platform mirror net api engine download upload share secrets setup provider fpwrite streaming

if command -v clang++ >/dev/null && [ -f fuzz/CMakeLists.txt ]; then
  echo "=== fuzz"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_FUZZ=ON >/dev/null
  cmake --build build/fuzz -j "$jobs" --target vt_fuzz_all
  scripts/run-fuzzers.sh build/fuzz "${VT_FUZZ_SECONDS:-20}"
fi
echo "all test runs passed"
