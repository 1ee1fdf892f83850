#!/usr/bin/env bash
# Runs the daemon on the user's session bus, or under a private session bus
# when none is reachable.
set -euo pipefail
daemon="$1"

bus_reachable() {
  local addr="${DBUS_SESSION_BUS_ADDRESS:-}"
  if [ -z "$addr" ] || [ "$addr" = "autolaunch:" ]; then
    [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -S "$XDG_RUNTIME_DIR/bus" ] || return 1
    addr="unix:path=$XDG_RUNTIME_DIR/bus"
  fi
  DBUS_SESSION_BUS_ADDRESS="$addr" timeout 5 gdbus call --session --dest org.freedesktop.DBus \
    --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.GetId >/dev/null 2>&1
}

if bus_reachable; then
  exec "$daemon"
fi
echo "No session bus is reachable: starting the daemon under a private one (dbus-run-session)." >&2
exec dbus-run-session -- "$daemon"
