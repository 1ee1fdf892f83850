#!/usr/bin/env bash
# Tries the built daemon against a real mpv with its MPRIS plugin, on a private
# session bus, and prints one PASS/FAIL line per check:
#   plain     a plain timer pauses mpv right after the due instant;
#   track-end with wait-for-track-finish, mpv is paused before its next track
#             starts (repeated --runs times; the figures say how far before the
#             end of the track the pause landed);
#   fade      with --fade SECONDS (a daemon built with the wind-down), mpv's
#             volume falls in steps to 0 by the pause and is back afterwards
#             (the daemon then fades before every pause, the plain one too).
# A developer runs it by hand; it is not part of `make test`. Every wait has a
# deadline, and the bus, mpv and the daemon it started are stopped on exit.
#
# usage: scripts/try-mpv.sh [--runs N] [--strict] [--fade SECONDS] [--mpv-opt OPTION]...
#                           [--build DIR] [--keep]
#   --strict       a track-end run passes only while mpv still shows the armed track
#   --mpv-opt OPT  passed to mpv, e.g. --mpv-opt --gapless-audio=no
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
runs=8
fade=0
build="$root/build"
keep=0
strict=0
mpv_opts=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --fade) fade="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --strict) strict=1; shift ;;
    --mpv-opt) mpv_opts+=("$2"); shift 2 ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "try-mpv: unknown argument $1" >&2; exit 2 ;;
  esac
done

"$root/scripts/install-deps.sh" --extra mpv mpv-mpris sox socat bc
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHUSHMERE_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target hushmere >/dev/null

plugin=""
for p in /etc/mpv/scripts/mpris.so /usr/lib/mpv-mpris/mpris.so /usr/lib/x86_64-linux-gnu/mpv/scripts/mpris.so; do
  if [ -f "$p" ]; then plugin="$p"; break; fi
done
[ -n "$plugin" ] || { echo "try-mpv: the mpv MPRIS plugin is not installed" >&2; exit 1; }

work="$(mktemp -d /tmp/hushmere-mpv.XXXXXX)"
chmod 700 "$work"
pids=()
bus_pid=""
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  if [ "$keep" = 1 ]; then echo "try-mpv: logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

failures=0
pass() { echo "PASS $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
now() { date +%s.%N; }

# Three 8 s tones and a playlist that loops, so every run finds a next track.
for i in 1 2 3; do
  sox -q -n -r 44100 -c 2 "$work/t$i.wav" synth 8 sine $((300 + i * 100))
  echo "$work/t$i.wav" >>"$work/list.m3u"
done

# A bus of our own: no service directories, so nothing is activated.
cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
{ read -r address; read -r bus_pid; } < <(dbus-daemon --config-file="$work/bus.conf" --fork --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS="$address"

mpris=(gdbus call --session --dest org.mpris.MediaPlayer2.mpv --object-path /org/mpris/MediaPlayer2)
prop() {  # prints one property of mpv's player interface, unwrapped
  timeout 5 "${mpris[@]}" --method org.freedesktop.DBus.Properties.Get org.mpris.MediaPlayer2.Player "$1" 2>/dev/null |
    sed -e 's/^(<//' -e 's/>,)$//'
}
status() { prop PlaybackStatus | tr -d "'"; }
position() { prop Position | sed -e 's/^int64 //'; }
volume() { prop Volume; }
trackid() { prop Metadata | sed -n "s/.*'mpris:trackid': <objectpath '\([^']*\)'>.*/\1/p"; }
track_length() { prop Metadata | sed -n "s/.*'mpris:length': <int64 \([0-9-]*\)>.*/\1/p"; }
player() { timeout 5 "${mpris[@]}" --method "org.mpris.MediaPlayer2.Player.$1" >/dev/null 2>&1; }

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, false at the deadline.
wait_for() {
  local deadline
  deadline=$(echo "$(now) + $1" | bc)
  shift
  until "$@"; do
    if [ "$(echo "$(now) > $deadline" | bc)" = 1 ]; then return 1; fi
    sleep 0.02
  done
}

mpv --no-config --ao=null --no-video --idle=no --no-terminal --loop-playlist=inf \
  --script="$plugin" --playlist="$work/list.m3u" "${mpv_opts[@]}" >"$work/mpv.log" 2>&1 &
pids+=($!)
is_playing() { [ "$(status)" = Playing ]; }
wait_for 20 is_playing || { echo "try-mpv: mpv did not start playing on the bus" >&2; exit 1; }

# The monitor records every message with its time; the figures come from it.
dbus-monitor >"$work/monitor.log" 2>&1 &
pids+=($!)

export SOCKET_CONTROLLER_PATH="$work/hushmere.sock"
if [ "$fade" != 0 ]; then export HUSHMERE_FADE_SECONDS="$fade"; fi
"$build/hushmere" 2>"$work/daemon.log" &
daemon_pid=$!
pids+=("$daemon_pid")
listening() { grep -q "Socket controller listening" "$work/daemon.log"; }
wait_for 10 listening || { echo "try-mpv: the daemon did not start:" >&2; cat "$work/daemon.log" >&2; exit 1; }
daemon_bus=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetNameOwner quorvel.Dozewick | sed "s/^('\(.*\)',)$/\1/")
mpv_bus=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetNameOwner org.mpris.MediaPlayer2.mpv | sed "s/^('\(.*\)',)$/\1/")

send() {  # sends one command line over the socket and prints the answer
  printf '%s\n' "$1" | socat -t 0.5 - "UNIX-CONNECT:$SOCKET_CONTROLLER_PATH" | sed -n 1p
}

# due_instant: the fire time of the last timer the daemon created, in epoch seconds.
due_instant() {
  local at
  at=$(grep "Timer created from socket" "$work/daemon.log" | tail -n 1 | sed -n 's/.* fire_at=\([^ ]*\).*/\1/p')
  date -d "$at" +%s.%N
}

# Extracts, from monitor lines after line $1, one line per interesting message:
#   <time> pause                      the daemon's Pause call to mpv
#   <time> position <µs>              mpv's answer to a Position read of the daemon
#   <time> track <id>                 mpv announced a new track
#   <time> status <status>            mpv announced a playback status
#   <time> volume-set <v>             the daemon set mpv's volume
events() {
  tail -n +"$(($1 + 1))" "$work/monitor.log" | awk -v d="$daemon_bus" -v m="$mpv_bus" '
    function t(line) { match(line, /time=[0-9.]+/); return substr(line, RSTART + 5, RLENGTH - 5) }
    function field(line, key,   r) { if (!match(line, key "=[^ ;]+")) return ""; r = substr(line, RSTART, RLENGTH); sub(/^[^=]*=/, "", r); return r }
    /^(method call|method return|signal|error) / {
      kind = ""; at = t($0)
      if ($0 ~ /^method call/ && field($0, "sender") == d && $0 ~ /member=Pause$/) print at, "pause"
      else if ($0 ~ /^method call/ && field($0, "sender") == d && $0 ~ /member=Get$/) { kind = "get"; serial = field($0, "serial"); nstr = 0 }
      else if ($0 ~ /^method call/ && field($0, "sender") == d && $0 ~ /member=Set$/) { kind = "set"; nstr = 0 }
      else if ($0 ~ /^method return/ && field($0, "sender") == m && field($0, "destination") == d && (field($0, "reply_serial") in pos)) { kind = "posreply" }
      else if ($0 ~ /^signal/ && field($0, "sender") == m && $0 ~ /member=PropertiesChanged/) { kind = "changed"; key = "" }
      next
    }
    kind == "get" && /^ *string / { nstr++; if (nstr == 2 && $0 ~ /"Position"/) pos[serial] = 1; next }
    kind == "set" && /^ *string / { nstr++; if (nstr == 2 && $0 ~ /"Volume"/) setvol = 1; else if (nstr == 2) setvol = 0; next }
    kind == "set" && setvol && /variant/ { print at, "volume-set", $NF; setvol = 0; next }
    kind == "posreply" && /int64/ { print at, "position", $NF; kind = ""; next }
    kind == "changed" && /string "mpris:trackid"/ { key = "trackid"; next }
    kind == "changed" && /string "PlaybackStatus"/ { key = "status"; next }
    kind == "changed" && key == "trackid" && /object path/ { id = $NF; gsub(/"/, "", id); if (id != last) print at, "track", id; last = id; key = ""; next }
    kind == "changed" && key == "status" && /variant/ { s = $NF; gsub(/"/, "", s); print at, "status", s; key = ""; next }
  '
}
monitor_mark() { wc -l <"$work/monitor.log"; }
ms() {  # seconds (an expression) to milliseconds, "?" when a figure is missing
  local r=""
  r=$(echo "scale=9; ($1) * 1000" | bc 2>/dev/null) || true
  if [ -n "$r" ]; then printf '%.1f\n' "$r"; else echo "?"; fi
}

# --- a plain timer ---------------------------------------------------------
is_paused() { [ "$(status)" = Paused ]; }
mark=$(monitor_mark)
send "create 3" >/dev/null
due=$(due_instant)
if wait_for 10 is_paused; then
  sleep 0.3  # let the monitor catch up with the last messages
  ev=$(events "$mark")
  pause_at=$(echo "$ev" | awk '$2 == "pause" { print $1; exit }')
  paused_at=$(echo "$ev" | awk '$2 == "status" && $3 == "Paused" { print $1; exit }')
  late=$(ms "$pause_at - $due")
  if [ -n "$pause_at" ] && [ "$(echo "$pause_at >= $due && $pause_at - $due < 1" | bc)" = 1 ]; then
    pass "plain: Pause sent $late ms after the due instant; mpv said Paused $(ms "$paused_at - $due") ms after it"
  else
    fail "plain: Pause sent $late ms after the due instant"
  fi
else
  fail "plain: mpv still $(status) 10 s after a 3 s timer"
fi

# --- wait for the end of the track -----------------------------------------
# Each run resumes mpv, waits until a fresh track has played for a moment, arms
# "create 2 true 0" and waits for the pause.
#
# With its default gapless audio, mpv moves its playlist on (new Metadata, a
# Position that counts up from below zero) as soon as the decoder reaches the
# end of a file, while the last part of that file is still in the audio output
# buffer. So a pause can come after mpv announced the next track and still
# before a sample of it was heard. A run passes when nothing of the next track
# has played: paused on the armed track before its end, or on the next track
# at a negative Position. With --strict it passes only when mpv still shows the
# armed track.
track_started() {
  local id p
  id=$(trackid)
  p=$(position)
  [ -n "$id" ] && [ "$id" != "$from_track" ] && [ -n "$p" ] && [ "$p" -ge 300000 ] && [ "$p" -le 3000000 ]
}
heard_before=0
shown_before=0
for run in $(seq 1 "$runs"); do
  from_track=$(trackid)
  is_playing || player Play
  if ! wait_for 20 track_started; then
    fail "track-end run $run: no fresh track started within 20 s"
    continue
  fi
  track=$(trackid)
  mark=$(monitor_mark)
  send "create 2 true 0" >/dev/null
  due=$(due_instant)
  if ! wait_for 15 is_paused; then
    fail "track-end run $run: mpv still $(status) 15 s after the timer"
    continue
  fi
  at_pause=$(position)
  paused_track=$(trackid)
  length=$(track_length)
  sleep 0.3  # let the monitor catch up with the last messages
  ev=$(events "$mark")
  read -r read_at read_pos < <(echo "$ev" | awk '$2 == "position" { print $1, $3; exit }') || true
  pause_at=$(echo "$ev" | awk '$2 == "pause" { print $1; exit }')
  next_at=$(echo "$ev" | awk -v p="$pause_at" '$2 == "track" && $1 < p { print $1; exit }')
  # The end of the track as the daemon could compute it from the read at the
  # first expiry (mpv plays at rate 1), and the margin it aimed at.
  planned=$(ms "$read_at + ($length - $read_pos) / 1000000 - $pause_at")
  figures="first expiry +$(ms "$read_at - $due") ms, read position $read_pos us; Pause $planned ms before the computed end"
  if [ -z "$at_pause" ] || [ -z "$length" ]; then
    fail "track-end run $run: mpv did not report its position; $figures"
    continue
  fi
  shown=0
  heard=0
  if [ "$paused_track" = "$track" ] && [ "$at_pause" -le "$length" ]; then
    shown=1
    heard=1
    where="on the armed track at $at_pause of $length us, $(ms "($length - $at_pause) / 1000000") ms before its end"
  elif [ "$paused_track" != "$track" ] && [ "$at_pause" -lt 0 ]; then
    heard=1
    where="on the next track at $at_pause us: the armed track's last $(ms "-($at_pause) / 1000000") ms not yet heard"
    where="$where; mpv announced the next track $(ms "$pause_at - ${next_at:-$pause_at}") ms before the Pause"
  else
    where="on track $paused_track (armed on $track) at $at_pause us: the next track had been playing"
  fi
  shown_before=$((shown_before + shown))
  heard_before=$((heard_before + heard))
  ok=$heard
  [ "$strict" = 1 ] && ok=$shown
  if [ "$ok" = 1 ]; then pass "track-end run $run: paused $where; $figures"
  else fail "track-end run $run: paused $where; $figures"; fi
done
echo "track-end: $heard_before of $runs runs paused before the next track was heard;" \
  "$shown_before of $runs before mpv announced it"

# --- the wind-down ---------------------------------------------------------
if [ "$fade" != 0 ]; then
  is_playing || player Play
  wait_for 20 is_playing || true
  old=$(volume)
  mark=$(monitor_mark)
  send "create $((fade + 2))" >/dev/null
  if wait_for $((fade + 15)) is_paused; then
    restored() { [ "$(volume)" = "$old" ]; }
    wait_for 5 restored || true
    sleep 0.3
    ev=$(events "$mark")
    steps=$(echo "$ev" | awk '$2 == "volume-set"' | wc -l)
    lowest=$(echo "$ev" | awk '$2 == "volume-set" { print $3 }' | sort -g | head -n 1)
    pause_at=$(echo "$ev" | awk '$2 == "pause" { print $1; exit }')
    zero_at=$(echo "$ev" | awk '$2 == "volume-set" && $3 + 0 == 0 { print $1; exit }')
    last_before=$(echo "$ev" | awk -v p="$pause_at" '$2 == "volume-set" && $1 <= p { v = $3 } END { print v }')
    after=$(volume)
    sets=$(echo "$ev" | awk -v p="${pause_at:-0}" '$2 == "volume-set" { printf "%s%s@%+.2fs", sep, $3, $1 - p; sep = " " }')
    detail="volume $old, $steps volume sets, lowest ${lowest:-none}, last before the Pause ${last_before:-none}, after the pause $after"
    detail="$detail; the sets, in seconds from the Pause: $sets"
    if [ "$steps" -ge 3 ] && [ -n "$zero_at" ] && [ -n "$pause_at" ] &&
      [ "$(echo "$zero_at <= $pause_at" | bc)" = 1 ] && [ "$after" = "$old" ]; then
      pass "fade: $detail"
    else
      fail "fade: $detail"
    fi
  else
    fail "fade: mpv still $(status) $((fade + 15)) s after the timer"
  fi
fi

kill "$daemon_pid" 2>/dev/null || true
if [ "$failures" -eq 0 ]; then echo "PASS all"; else echo "FAIL $failures check(s)"; exit 1; fi
