#!/usr/bin/env bash
# Runs every stress scenario in a process of its own, bounded in time, and
# reports each as PASS, FAIL, XFAIL, XPASS or SKIP with the figures it printed.
#
# A scenario named in expected_failures.txt (beside this script) is run all
# the same. Its failure is expected and reported as XFAIL with the reason
# given there; its passing is reported as XPASS and fails the run, so that the
# line is deleted once the daemon does what the scenario asks.
#
# usage: run.sh STRESS_PROGRAM
#   STRESS_FILTER    a gtest filter: run only the matching scenarios
#   STRESS_TIMEOUT   seconds one scenario may take (default 120)
#   STRESS_LOG_DIR   where each scenario's full output goes (default: stress-logs
#                    beside the program)
set -uo pipefail

program=${1:?usage: run.sh STRESS_PROGRAM}
here=$(cd "$(dirname "$0")" && pwd)
expected_file=$here/expected_failures.txt
limit=${STRESS_TIMEOUT:-120}
filter=${STRESS_FILTER:-*}
log_dir=${STRESS_LOG_DIR:-$(dirname "$program")/stress-logs}
mkdir -p "$log_dir"

# name -> reason, from "Suite.Name   reason" lines; '#' starts a comment line.
declare -A reason
while IFS= read -r line || [ -n "$line" ]; do
  case "$line" in '#'* | '') continue ;; esac
  name=${line%%[[:space:]]*}
  why=${line#"$name"}
  why=${why#"${why%%[![:space:]]*}"}
  reason[$name]=${why:-no reason given}
done <"$expected_file"

# gtest lists "Suite." lines and indented test lines (maybe with a comment).
mapfile -t scenarios < <("$program" --gtest_list_tests --gtest_filter="$filter" | awk '
  /^[^ ]/ { suite = $1; next }
  /^  /   { print suite $1 }')
if [ ${#scenarios[@]} -eq 0 ]; then
  echo "no scenario matches '$filter'" >&2
  exit 1
fi

declare -A seen
results=()
failed=0
started=$SECONDS
for name in "${scenarios[@]}"; do
  seen[$name]=1
  log=$log_dir/$(echo "$name" | tr '/' '_').log
  t0=$(date +%s.%N)
  timeout -k 10 "$limit" "$program" --gtest_filter="$name" --gtest_color=no >"$log" 2>&1
  rc=$?
  secs=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')

  if [ $rc -eq 0 ] && grep -q '^\[  SKIPPED \]' "$log"; then
    outcome=SKIP
  elif [ $rc -eq 0 ]; then
    outcome=PASS
  else
    outcome=FAIL
  fi
  note=""
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then note="timed out after ${limit} s"; fi
  if [ -n "${reason[$name]+x}" ]; then
    case $outcome in
      FAIL) outcome=XFAIL ;;
      PASS) outcome=XPASS; note="passes now: delete its line from stress/expected_failures.txt" ;;
    esac
  fi
  case $outcome in FAIL | XPASS) failed=1 ;; esac

  printf '[ %-5s ] %s (%s s)%s\n' "$outcome" "$name" "$secs" "${note:+ - $note}"
  if [ "$outcome" = XFAIL ]; then printf '            expected: %s\n' "${reason[$name]}"; fi
  if [ "$outcome" = SKIP ]; then
    grep -A1 ': Skipped$' "$log" | sed -n 2p | sed 's/^/            /'
  fi
  sed -n 's/^\[ FIGURE   \] /            /p' "$log"
  if [ "$outcome" = FAIL ] || [ "$outcome" = XFAIL ]; then
    # The first failure messages, as gtest wrote them.
    awk '/: Failure$/ { show = 1; n++ } show && n <= 3 { print } /^\[  FAILED  \]/ { show = 0 }' "$log" |
      grep -v '^\[' | head -24 | sed 's/^/          | /'
    echo "            full output: $log"
  fi
  results+=("$outcome $name")
done

for name in "${!reason[@]}"; do
  if [ -z "${seen[$name]+x}" ] && [ "$filter" = "*" ]; then
    echo "warning: expected_failures.txt names '$name', which is no scenario" >&2
  fi
done

echo
echo "Stress summary ($((SECONDS - started)) s):"
for o in PASS XFAIL SKIP XPASS FAIL; do
  n=0
  for r in "${results[@]}"; do [ "${r%% *}" = "$o" ] && n=$((n + 1)); done
  [ $n -gt 0 ] && printf '  %-5s %d\n' "$o" "$n"
done
for r in "${results[@]}"; do
  case ${r%% *} in FAIL | XPASS) echo "  ${r%% *}: ${r#* }" ;; esac
done
exit $failed
