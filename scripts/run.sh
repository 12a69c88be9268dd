#!/usr/bin/env bash
# Installs what is missing, builds the release variant and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target vt-demo
exec build/release/vt-demo "$@"
