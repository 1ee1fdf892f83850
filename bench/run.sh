#!/bin/sh
# Runs the benchmarks built in $1 one after the other and prints all their
# summary tables at the end. BENCH_ONLY=firing,socket runs only those.
set -u
dir=$1
summary=$dir/bench-summary.txt
: > "$summary"
export BENCH_SUMMARY_FILE="$summary"
failed=""
for name in startup idle dbus socket fanout firing; do
  case ",${BENCH_ONLY:-$name}," in *",$name,"*) ;; *) continue ;; esac
  [ -x "$dir/bench_$name" ] || continue
  echo
  start=$(date +%s)
  if ! "$dir/bench_$name"; then failed="$failed $name"; fi
  echo "($name took $(( $(date +%s) - start )) s)"
done
echo
echo "==================== all summaries ===================="
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r), $(date -u +%Y-%m-%dT%H:%MZ)"
cat "$summary"
if [ -n "$failed" ]; then
  echo "benchmarks that failed:$failed"
  exit 1
fi
