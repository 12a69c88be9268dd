#!/usr/bin/env bash
# Runs a command inside its own D-Bus session with an unlocked Secret Service
# (gnome-keyring), so credential-store tests talk to a real daemon and never to the user's.
set -euo pipefail
if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
  exec "$@"
fi
if [ -z "${VT_KEYRING_INNER:-}" ]; then
  keyring_home=$(mktemp -d)
  trap 'rm -rf "$keyring_home"' EXIT
  VT_KEYRING_INNER=1 XDG_DATA_HOME="$keyring_home/data" XDG_RUNTIME_DIR="$keyring_home/run" \
    dbus-run-session -- "$0" "$@"
  exit $?
fi
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# A throwaway password for a throwaway keyring that lives only as long as this session.
eval "$(printf 'vantrel-test-keyring' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
export VT_SECRET_SERVICE_AVAILABLE=1
"$@"
