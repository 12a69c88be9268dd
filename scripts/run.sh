#!/usr/bin/env bash
# Installs what is missing, builds the release variant and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
if [ -x build/release/vt-demo ]; then
  exec build/release/vt-demo "$@"
fi
echo "the end-to-end demo is not built yet; running the foundation tests instead"
exec ctest --preset release
