#!/usr/bin/env bash
# Runs a command inside its own D-Bus session with an unlocked Secret Service
# (gnome-keyring), so credential-store tests talk to a real daemon and never to the user's.
# VT_SECRET_SERVICE_AVAILABLE=1 is exported only when the daemon answers and its default
# collection is unlocked; otherwise the command still runs and those tests skip themselves,
# except in CI (CI=true), where a Secret Service that does not come up fails the run.
set -euo pipefail
in_ci() { [ "${CI:-}" = "true" ] || [ "${CI:-}" = "1" ]; }
if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null \
  || ! command -v dbus-send >/dev/null; then
  if in_ci; then
    echo "with-keyring: dbus-run-session, dbus-send or gnome-keyring-daemon missing" >&2
    exit 1
  fi
  echo "with-keyring: dbus-run-session, dbus-send or gnome-keyring-daemon missing; Secret Service tests will skip" >&2
  exec "$@"
fi
if [ -z "${VT_KEYRING_INNER:-}" ]; then
  keyring_home=$(mktemp -d)
  trap 'rm -rf "$keyring_home"' EXIT
  mkdir -p "$keyring_home/data" "$keyring_home/run"
  chmod 700 "$keyring_home/run"
  status=0
  VT_KEYRING_INNER=1 XDG_DATA_HOME="$keyring_home/data" XDG_RUNTIME_DIR="$keyring_home/run" \
    dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi

secret_call() {
  dbus-send --session --print-reply=literal --reply-timeout=5000 --dest=org.freedesktop.secrets "$@" 2>/dev/null
}

# Asks the bus, not the service: a query to a name nobody owns yet would have the bus activate
# a second daemon beside the one --unlock is still bringing up.
secret_service_on_bus() {
  dbus-send --session --print-reply=literal --reply-timeout=5000 --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \
    | grep -q true
}

keyring_ready() {
  local default locked
  default=$(secret_call /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias string:default) || return 1
  default=$(echo "$default" | tr -d '[:space:]')
  if [ -z "$default" ] || [ "$default" = "/" ]; then
    # Some daemon versions create the login collection without making it the default one.
    secret_call /org/freedesktop/secrets org.freedesktop.Secret.Service.SetAlias \
      string:default objpath:/org/freedesktop/secrets/collection/login >/dev/null || return 1
    default=/org/freedesktop/secrets/collection/login
  fi
  locked=$(secret_call "$default" org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.Secret.Collection string:Locked) || return 1
  case "$locked" in
    *false*) return 0 ;;
    *) return 1 ;;
  esac
}

# The daemon claims its bus name and unlocks its collection some time after --unlock has
# returned (seconds on a loaded machine), so readiness is polled, within a bound.
wait_for_keyring() {
  local deadline=$((SECONDS + 20))
  while :; do
    if secret_service_on_bus && keyring_ready; then
      return 0
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      return 1
    fi
    sleep 0.2
  done
}

# A throwaway password for a throwaway keyring that lives only as long as this session:
# --unlock creates the "login" collection with it and leaves it unlocked.
if eval "$(printf 'vantrel-test-keyring' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" \
  && wait_for_keyring; then
  export VT_SECRET_SERVICE_AVAILABLE=1
elif in_ci; then
  echo "with-keyring: the Secret Service did not come up unlocked" >&2
  exit 1
else
  echo "with-keyring: the Secret Service did not come up unlocked; Secret Service tests will skip" >&2
fi
"$@"
