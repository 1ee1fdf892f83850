#!/bin/sh
# Where the tail of a socket request under load comes from. Runs the socket
# benchmark's pass under load alone (BENCH_SOCKET_PASSES=load) while
# `perf sched record` traces the scheduler events of the whole machine, then
# prints the benchmark's p50 / p99 lines and, for every thread of the servers
# and of the benchmark itself, how often it was woken and the percentiles of
# its scheduling delay: from its wake-up until it ran (time spent runnable,
# waiting for a CPU). Not part of `make bench` (it needs perf, linux-perf).
#
#   bench/sched_tail.sh build-bench/bench [rounds]
set -eu
dir=$1
rounds=${2:-3}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
BENCH_SOCKET_PASSES=load BENCH_ROUNDS=$rounds BENCH_SUMMARY_FILE= BENCH_FIGURES_FILE= \
  perf sched record -q -o "$out/perf.data" -- "$dir/bench_socket" > "$out/bench.txt" 2>/dev/null
sed -n '/^-- summary/,$p' "$out/bench.txt"
echo
echo "scheduling delay per thread (wake-up to running), over the whole pass, in us:"
# timehist columns: time, cpu, comm[tid/pid], wait time, sch delay, run time (ms).
perf sched timehist -i "$out/perf.data" 2>/dev/null |
  awk '$3 ~ /^(hushmere|gmain|gdbus|ref_line_server|ref_sdbus_servi|ref_gio_service|bench_socket)\[/ {
         print $3, $5 * 1000 }' |
  sort -k1,1 -k2,2n |
  awk 'function pct(k, p,   i) { i = int(n[k] * p) + 1; if (i > n[k]) i = n[k]; return v[k, i] }
       { key = $1; v[key, ++n[key]] = $2 }
       END {
         printf "%-36s %8s %8s %8s %8s %8s %9s\n", "thread", "wake-ups", "p50", "p99", "p99.9", "max", "over 1 ms"
         for (k in n) {
           over = 0
           for (i = 1; i <= n[k]; i++) if (v[k, i] > 1000) over++
           printf "%-36s %8d %8.0f %8.0f %8.0f %8.0f %9d\n", k, n[k], pct(k, 0.5), pct(k, 0.99), pct(k, 0.999),
             v[k, n[k]], over
         }
       }' | sort
