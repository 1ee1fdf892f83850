#!/bin/sh
# Runs the benchmarks built in $1 one after the other and prints all their
# summary tables at the end, then today's figures against the targets.
# BENCH_ONLY=firing,socket runs only those.
set -u
dir=$1
summary=$dir/bench-summary.txt
figures=$dir/bench-figures.tsv
: > "$summary"
: > "$figures"
export BENCH_SUMMARY_FILE="$summary"
export BENCH_FIGURES_FILE="$figures"
failed=""
loadBefore=$(cut -d' ' -f1-3 /proc/loadavg)
for name in startup idle dbus cli socket fanout firing; do
  case ",${BENCH_ONLY:-$name}," in *",$name,"*) ;; *) continue ;; esac
  [ -x "$dir/bench_$name" ] || continue
  echo
  start=$(date +%s)
  if ! "$dir/bench_$name"; then failed="$failed $name"; fi
  echo "($name took $(( $(date +%s) - start )) s; load average $(cut -d' ' -f1-3 /proc/loadavg))"
done
echo
echo "==================== all summaries ===================="
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r), $(date -u +%Y-%m-%dT%H:%MZ)"
echo "load average (1, 5, 15 min): $loadBefore before the run, $(cut -d' ' -f1-3 /proc/loadavg) after it"
cat "$summary"
"$dir/bench_table" "$figures"
if [ -n "$failed" ]; then
  echo "benchmarks that failed:$failed"
  exit 1
fi
