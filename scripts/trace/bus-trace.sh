#!/usr/bin/env bash
# Records what one daemon binary says on the bus in one scenario, and prints
# the trace normalized (see tracefmt.py): a private dbus-daemon without
# service directories, dbus-monitor --monitor on it, the fake players and
# notification server of the scenario with a scripted client (trace-peers),
# then the daemon with its socket in a temporary directory; the scenario runs,
# the daemon gets SIGTERM, everything stops.
#
#   scripts/trace/bus-trace.sh [--keep DIR] DAEMON SCENARIO
#   scripts/trace/bus-trace.sh --list
#
# --keep DIR keeps the raw files there (monitor.txt, roles, peers.log,
# daemon.log, peers.out). Exit status 0 when the scenario ran to its end,
# 1 when it did not (the trace is printed all the same), 2 on a usage error.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${TRACE_BUILD_DIR:-$repo/build-trace}"

# scenario -> the daemon's wind-down environment
declare -A scenario_env=(
  [methods]=""
  [firing]=""
  [track-end]=""
  [fade]="HUSHMERE_FADE_SECONDS=2"
  [fade-cancel]="HUSHMERE_FADE_SECONDS=2"
  [fade-shutdown]="HUSHMERE_FADE_SECONDS=2"
  [warn]="HUSHMERE_WARN_SECONDS=1"
  [warn-cancel]="HUSHMERE_WARN_SECONDS=1"
  [warn-extend]="HUSHMERE_WARN_SECONDS=1"
  [warn-shutdown]="HUSHMERE_WARN_SECONDS=1"
  [warn-noserver]="HUSHMERE_WARN_SECONDS=1"
  [rearm]="HUSHMERE_REARM_SECONDS=5"
  [rearm-expire]="HUSHMERE_REARM_SECONDS=1"
)
all_scenarios="methods firing track-end fade fade-cancel fade-shutdown warn warn-cancel warn-extend warn-shutdown warn-noserver rearm rearm-expire"

usage() {
  echo "usage: $0 [--keep DIR] DAEMON SCENARIO | --list" >&2
  echo "scenarios: $all_scenarios" >&2
  exit 2
}

keep=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --keep) keep="${2:?}"; shift 2 ;;
    --list) echo "$all_scenarios"; exit 0 ;;
    -h|--help) usage ;;
    *) break ;;
  esac
done
[[ $# -eq 2 ]] || usage
daemon="$(realpath "$1")"
scenario="$2"
[[ -x "$daemon" ]] || { echo "bus-trace: $daemon is not an executable" >&2; exit 2; }
[[ -v "scenario_env[$scenario]" ]] || { echo "bus-trace: unknown scenario $scenario" >&2; usage; }

for tool in dbus-daemon dbus-monitor cmake pkg-config python3; do
  command -v "$tool" >/dev/null || { echo "bus-trace: $tool is missing (apt-get install dbus-bin dbus-daemon cmake pkg-config libglib2.0-dev python3)" >&2; exit 2; }
done

# trace-peers, built by its own small project when missing or older than its source.
peers_bin="$build/trace-peers"
if [[ ! -x "$peers_bin" || "$here/trace_peers.cpp" -nt "$peers_bin" || "$here/CMakeLists.txt" -nt "$peers_bin" ]]; then
  gen=()
  command -v ninja >/dev/null && gen=(-G Ninja)
  cmake -S "$here" -B "$build" "${gen[@]}" >/dev/null
  cmake --build "$build" >/dev/null
fi

work="$(mktemp -d /tmp/bus-trace.XXXXXX)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n "$keep" ]]; then
    mkdir -p "$keep"
    cp -a "$work"/. "$keep"/
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# wait_for FILE REGEX SECONDS: until a line of FILE matches.
wait_for() {
  local deadline=$((SECONDS + $3))
  until grep -qE "$2" "$1" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# wait_pid PID SECONDS: until the process is gone; its status in $waited.
wait_pid() {
  local deadline=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null; do
    if ((SECONDS >= deadline)); then return 1; fi
    sleep 0.05
  done
  waited=0
  wait "$1" 2>/dev/null || waited=$?
}

# A bus of our own: no service directories, so nothing is activated.
cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$work/bus.conf" --nofork --print-address >"$work/bus.address" 2>"$work/bus.log" &
pids+=($!)
wait_for "$work/bus.address" '^unix:' 10 || { echo "bus-trace: the bus did not start" >&2; exit 1; }
address="$(head -n1 "$work/bus.address")"

dbus-monitor --address "$address" --monitor >"$work/monitor.txt" 2>"$work/monitor.err" &
monitor_pid=$!
pids+=($monitor_pid)
# Ready once it has seen its own NameLost (it turned into a monitor).
wait_for "$work/monitor.txt" 'member=NameLost' 10 || { echo "bus-trace: dbus-monitor did not start" >&2; exit 1; }

"$peers_bin" "$scenario" "$address" "$work/hushmere.sock" "$work" >"$work/peers.out" 2>"$work/peers.err" &
peers_pid=$!
pids+=($peers_pid)
wait_for "$work/peers.out" '^ready' 10 || { echo "bus-trace: trace-peers did not start" >&2; cat "$work/peers.err" >&2; exit 1; }

# The daemon with nothing of the caller's environment but the sanitizers' options.
env_args=(PATH=/usr/bin:/bin HOME="$work" DBUS_SESSION_BUS_ADDRESS="$address" SOCKET_CONTROLLER_PATH="$work/hushmere.sock")
for v in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS; do
  [[ -n "${!v:-}" ]] && env_args+=("$v=${!v}")
done
# shellcheck disable=SC2206
env_args+=(${scenario_env[$scenario]})
env -i "${env_args[@]}" "$daemon" 2>"$work/daemon.log" &
daemon_pid=$!
pids+=($daemon_pid)

status=0
if ! wait_for "$work/peers.out" '^(done|failed)' 60; then
  echo "bus-trace: $scenario did not end within 60 s" >&2
  status=1
elif grep -q '^failed' "$work/peers.out"; then
  echo "bus-trace: $scenario: $(grep '^failed' "$work/peers.out")" >&2
  status=1
fi

kill -TERM "$daemon_pid" 2>/dev/null || true
if ! wait_pid "$daemon_pid" 15; then
  echo "bus-trace: the daemon did not stop within 15 s" >&2
  kill -KILL "$daemon_pid" 2>/dev/null || true
  status=1
elif [[ $waited -ne 0 ]]; then
  echo "bus-trace: the daemon exited with status $waited (see its log with --keep)" >&2
fi
kill -TERM "$peers_pid" 2>/dev/null || true
wait_pid "$peers_pid" 10 || kill -KILL "$peers_pid" 2>/dev/null || true

# Until the monitor has written the client's farewell (the last peer to go).
client="$(awk '$2 == "client" {print $1}' "$work/roles")"
wait_for "$work/monitor.txt" "^   string \"$client\"\$" 5 || true
deadline=$((SECONDS + 5))
last=-1
while ((SECONDS < deadline)); do
  size=$(stat -c %s "$work/monitor.txt")
  [[ $size -eq $last ]] && break
  last=$size
  sleep 0.3
done

python3 "$here/tracefmt.py" normalize "$work/monitor.txt" "$work/roles"
exit $status
