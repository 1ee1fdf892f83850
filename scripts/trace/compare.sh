#!/usr/bin/env bash
# Traces every scenario (or those named) with two daemon binaries and
# compares them.
#
#   scripts/trace/compare.sh [--out DIR] [--runs N] OLD_DAEMON NEW_DAEMON [SCENARIO...]
#
# Writes DIR/old/<scenario>.trace and DIR/new/<scenario>.trace (normalized,
# see tracefmt.py), the canonical view of each beside it (.canon), and prints
# per scenario whether the traces are identical, identical in their canonical
# view (they differ only in the order of calls in flight together), or
# different, with the diff of the canonical views. DIR defaults to
# scripts/trace/recorded. With --runs N each binary runs each scenario N times
# and a canonical view that changes from run to run is reported as unstable
# (the files keep the first run; DIR/runs/ keeps every run).
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$here/recorded"
runs=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --out) out="${2:?}"; shift 2 ;;
    --runs) runs="${2:?}"; shift 2 ;;
    *) break ;;
  esac
done
if [[ $# -lt 2 ]]; then
  echo "usage: $0 [--out DIR] [--runs N] OLD_DAEMON NEW_DAEMON [SCENARIO...]" >&2
  exit 2
fi
declare -A bin=([old]="$1" [new]="$2")
shift 2
scenarios=("$@")
[[ ${#scenarios[@]} -gt 0 ]] || read -ra scenarios <<<"$("$here/bus-trace.sh" --list)"

mkdir -p "$out/old" "$out/new"
tmp="$(mktemp -d /tmp/bus-compare.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
failed=0
for s in "${scenarios[@]}"; do
  notes=()
  for side in old new; do
    for ((k = 1; k <= runs; k++)); do
      if ! "$here/bus-trace.sh" "${bin[$side]}" "$s" >"$tmp/$side.$k.trace" 2>"$tmp/$side.$k.err"; then
        notes+=("$side run $k did not complete: $(tr '\n' ' ' <"$tmp/$side.$k.err")")
        failed=1
      fi
      python3 "$here/tracefmt.py" canon "$tmp/$side.$k.trace" >"$tmp/$side.$k.canon"
      if ((k > 1)) && ! cmp -s "$tmp/$side.1.canon" "$tmp/$side.$k.canon"; then
        notes+=("$side: canonical view of run $k differs from run 1")
      fi
    done
    cp "$tmp/$side.1.trace" "$out/$side/$s.trace"
    cp "$tmp/$side.1.canon" "$out/$side/$s.canon"
    if ((runs > 1)); then
      mkdir -p "$out/runs"
      for ((k = 1; k <= runs; k++)); do
        cp "$tmp/$side.$k.trace" "$out/runs/$side-$s.$k.trace"
        cp "$tmp/$side.$k.canon" "$out/runs/$side-$s.$k.canon"
      done
    fi
  done
  if cmp -s "$out/old/$s.trace" "$out/new/$s.trace"; then
    verdict="identical after normalization"
  elif cmp -s "$out/old/$s.canon" "$out/new/$s.canon"; then
    verdict="same canonical view (only calls in flight together in another order)"
  else
    verdict="DIFFERENT"
  fi
  echo "== $s: $verdict"
  for n in "${notes[@]}"; do echo "   note: $n"; done
  if [[ $verdict == DIFFERENT ]]; then
    diff -u --label "old/$s.canon" --label "new/$s.canon" "$out/old/$s.canon" "$out/new/$s.canon" | sed 's/^/   /'
  fi
done
exit $failed
