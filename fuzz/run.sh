#!/usr/bin/env bash
# Runs each libFuzzer harness for a bounded time and prints how many inputs
# each one ran.
#   fuzz/run.sh BUILD_DIR [harness...]
# FUZZ_SECONDS  seconds per harness (default 300)
# FUZZ_ARGS     extra libFuzzer flags, e.g. "-jobs=2 -workers=2"
# The checked-in seeds under fuzz/corpus/<harness>/ are read, never written;
# what the fuzzer learns goes to BUILD_DIR/fuzz-corpus/<harness>/, and a
# failing input to BUILD_DIR/fuzz-artifacts/<harness>/.
set -euo pipefail
shopt -s nullglob

build=${1:?usage: fuzz/run.sh BUILD_DIR [harness...]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
seconds=${FUZZ_SECONDS:-300}
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(command_line log_quote variant_text)

# A small quarantine and short allocation stacks keep the harnesses fast.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:quarantine_size_mb=16:malloc_context_size=8}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}
# GLib's slice allocator keeps freed blocks for later: libFuzzer then takes
# every input for a possible leak and runs a full leak check after it.
export G_SLICE=always-malloc
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
fi

failed=()
summary=()
for h in "${harnesses[@]}"; do
  bin=$build/fuzz/fuzz_$h
  [ -x "$bin" ] || { echo "no harness $bin: build the 'fuzzers' target first" >&2; exit 2; }
  corpus=$build/fuzz-corpus/$h
  artifacts=$build/fuzz-artifacts/$h
  work=$build/fuzz-work/$h  # with -jobs, the workers' logs land here
  log=$work/main.log
  mkdir -p "$corpus" "$artifacts" "$work"
  rm -f "$work"/fuzz-*.log
  flags=()
  [ -f "$root/fuzz/$h.dict" ] && flags+=("-dict=$root/fuzz/$h.dict")
  # A few hundred bytes make many command lines; long lines come from the
  # harness's own escape.
  [ "$h" = command_line ] && flags+=("-max_len=256")
  echo "== $h: $seconds s"
  status=0
  # shellcheck disable=SC2086
  (cd "$work" && "$bin" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "${flags[@]}" ${FUZZ_ARGS:-} "$corpus" "$root/fuzz/corpus/$h") >"$log" 2>&1 || status=$?
  # With -jobs the counts are in the workers' logs.
  execs=$(cat "$log" "$work"/fuzz-*.log 2>/dev/null | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{s+=$1} END {print s+0}' || true)
  if [ "$status" -ne 0 ]; then
    failed+=("$h")
    tail -n 60 "$log" "$work"/fuzz-*.log 2>/dev/null || true
    summary+=("$(printf '%-14s FAILED  %12s inputs  (artifacts in %s)' "$h" "$execs" "$artifacts")")
  else
    summary+=("$(printf '%-14s ok      %12s inputs  in %s s' "$h" "$execs" "$seconds")")
  fi
done

echo
echo "harness        result        inputs"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failing inputs found: ${failed[*]}" >&2
  exit 1
fi
