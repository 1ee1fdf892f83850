#!/usr/bin/env bash
# Runs the daemon on the user's session bus, or under a private session bus
# when none is reachable, and says how to drive it from another terminal.
set -euo pipefail
daemon="$1"
client="$(dirname "$daemon")/hushmerectl"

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
  echo "The daemon runs on your session bus; in another terminal try: $client status" >&2
  exec "$daemon"
fi
echo "No session bus is reachable: starting the daemon under a private one (dbus-run-session)." >&2
# The private bus's address is known only inside dbus-run-session.
# shellcheck disable=SC2016
exec dbus-run-session -- sh -c '
  echo "To drive it from another terminal, run there:" >&2
  echo "  export DBUS_SESSION_BUS_ADDRESS='\''$DBUS_SESSION_BUS_ADDRESS'\''" >&2
  echo "  $1 status" >&2
  exec "$0"' "$daemon" "$client"
