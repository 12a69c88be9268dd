#!/usr/bin/env bash
# The main job: installs what is missing, builds what it needs and mounts the streaming drive.
#
#   scripts/run.sh [MOUNTPOINT]
#
# Without VT_SERVER it starts the loopback test service in the background, signs a device in
# with a fresh data folder and mounts that account's drive. With VT_SERVER set and a session in
# the data folder (VT_HOME, or the default one) it mounts that account's drive instead. Either
# way it prints the folder the drive is mounted on and serves it until interrupted (Ctrl-C),
# which unmounts it cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
cmake --preset release >/dev/null
targets=(vt-mount)
[ -n "${VT_SERVER:-}" ] || targets+=(vt-test-service)
cmake --build --preset release -j "$(nproc)" --target "${targets[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-run-XXXXXX")
service=""
cleanup() {
  [ -z "$service" ] || kill "$service" 2>/dev/null || true
  [ -z "$service" ] || wait "$service" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mountpoint=${1:-}
if [ -z "$mountpoint" ]; then
  mountpoint="$work/Vantrel"
  mkdir -p "$mountpoint"
fi

if [ -n "${VT_SERVER:-}" ]; then
  # The program names its data folder itself: VT_HOME, or a folder under the home that the
  # password database gives, which is not $HOME under `sudo -E`.
  home=$(build/release/vt-mount --data-folder)
  if [ ! -f "$home/session.json" ]; then
    echo "no session in $home: sign in to $VT_SERVER first" >&2
    exit 1
  fi
  echo "mounting the drive of the session in $home"
else
  home="$work/home"
  mkdir -m 700 "$home"
  mkfifo "$work/service.out"
  # The service serves until its input closes; an input that never closes keeps it up.
  build/release/vt-test-service --sign-in "$home" < <(tail -f /dev/null) > "$work/service.out" &
  service=$!
  exec 4< "$work/service.out"
  read -r _ url <&4
  echo "test service at $url; a device signed in with the data folder $home"
fi

echo "mounting the drive on $mountpoint; Ctrl-C unmounts it"
VT_HOME="$home" build/release/vt-mount "$mountpoint" --foreground
