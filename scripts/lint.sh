#!/usr/bin/env bash
# make lint: clang-tidy with the checks in .clang-tidy and clang-format with
# the style in .clang-format, over the C++ files changed since the branch left
# main (committed or not), or over every file with LINT_ALL=1 (also when
# nothing changed). Prints each finding once and exits 1 when there is any.
#   LINT_ALL=1       every file
#   LINT_BASE=ref    compare with ref instead of main
#   LINT_BUILD_DIR   where the clang compilation database goes (build-lint)
#   JOBS             clang-tidy processes at once
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --extra clang clang-tidy clang-format

build_dir=${LINT_BUILD_DIR:-build-lint}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
base=${LINT_BASE:-main}
patterns=('src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'stress/*.cpp' 'stress/*.h'
  'fuzz/*.cpp' 'fuzz/*.h')

# The compilation database, from clang so that clang-tidy knows every flag.
# Nothing is built: clang-tidy only needs the flags of every program.
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHUSHMERE_WERROR=ON -DHUSHMERE_TESTS=ON \
  -DHUSHMERE_BENCH=ON -DHUSHMERE_STRESS=ON -DHUSHMERE_FUZZ=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

is_git=false
git rev-parse --is-inside-work-tree >/dev/null 2>&1 && is_git=true

all_files() {
  if $is_git; then
    git ls-files -- "${patterns[@]}"
  else
    find src tests bench stress fuzz \( -name '*.cpp' -o -name '*.h' \) 2>/dev/null | sort
  fi
}

changed_files() {
  local fork
  fork=$(git merge-base HEAD "$base" 2>/dev/null) || return 0
  {
    git diff --name-only --diff-filter=d "$fork" -- "${patterns[@]}"
    git ls-files --others --exclude-standard -- "${patterns[@]}"
  } | sort -u
}

files=()
scope="every file"
if [ "${LINT_ALL:-0}" != 1 ] && $is_git; then
  mapfile -t files < <(changed_files)
  [ ${#files[@]} -gt 0 ] && scope="${#files[@]} files changed since $base"
fi
[ ${#files[@]} -eq 0 ] && mapfile -t files < <(all_files)
echo "lint: $scope"

# clang-tidy runs on translation units: the selected .cpp files, and for a
# selected header the .cpp beside it. Findings are kept for the selected files.
declare -A selected=()
units=()
for f in "${files[@]}"; do
  selected["$PWD/$f"]=1
  case "$f" in
    *.cpp) units+=("$f") ;;
    *.h) [ -f "${f%.h}.cpp" ] && units+=("${f%.h}.cpp") ;;
  esac
done
mapfile -t units < <(printf '%s\n' "${units[@]}" | sort -u | while read -r u; do
  grep -q "\"file\": \"$PWD/$u\"" "$build_dir/compile_commands.json" && echo "$u"; done)

log="$build_dir/clang-tidy.log"
: >"$log"
tidy_failed=0
if [ ${#units[@]} -gt 0 ]; then
  printf '%s\n' "${units[@]}" | xargs -P "$jobs" -I{} sh -c \
    'out=$(clang-tidy -p "$1" --quiet "$2" 2>&1) || echo "clang-tidy failed on $2" >&2; printf "%s\n" "$out"' \
    sh "$build_dir" {} >>"$log" 2>"$build_dir/clang-tidy.err" || tidy_failed=1
  [ -s "$build_dir/clang-tidy.err" ] && tidy_failed=1
fi
findings=()
while IFS= read -r line; do
  file=${line%%:*}
  if [ "$scope" = "every file" ] || [ -n "${selected[$file]:-}" ]; then findings+=("$line"); fi
done < <(grep -E '^/[^:]+:[0-9]+:[0-9]+: (warning|error):' "$log" | sort -u)

echo "clang-tidy: ${#units[@]} translation units, ${#findings[@]} findings (full output: $log)"
if [ ${#findings[@]} -gt 0 ]; then
  printf '  %s\n' "${findings[@]#"$PWD/"}"
  printf '%s\n' "${findings[@]}" | sed -nE 's/.*\[([^]]+)\]$/\1/p' | sort | uniq -c | sort -rn | sed 's/^/  by check: /'
fi
if [ "$tidy_failed" = 1 ]; then
  echo "clang-tidy could not analyse every unit:"
  sed 's/^/  /' "$build_dir/clang-tidy.err"
fi

# clang-format. Over every file: what --dry-run would change, per file. Over
# the changed files: only the lines this branch changed (git clang-format),
# so that touching a file never asks for reformatting all of it; new files
# untracked so far are checked whole.
unformatted=()
if [ "$scope" = "every file" ]; then
  for f in "${files[@]}"; do
    n=$(clang-format --dry-run "$f" 2>&1 | grep -c 'warning:' || true)
    [ "$n" -gt 0 ] && unformatted+=("$f: $n places")
  done
  echo "clang-format: ${#files[@]} files, ${#unformatted[@]} not formatted (clang-format -i FILE formats one)"
  [ ${#unformatted[@]} -gt 0 ] && printf '  %s\n' "${unformatted[@]}"
else
  mapfile -t untracked < <(git ls-files --others --exclude-standard -- "${patterns[@]}")
  for f in "${untracked[@]}"; do
    n=$(clang-format --dry-run "$f" 2>&1 | grep -c 'warning:' || true)
    [ "$n" -gt 0 ] && unformatted+=("$f: $n places (new file)")
  done
  fork=$(git rev-parse --short "$(git merge-base HEAD "$base")")
  diff=$(git clang-format --diff --extensions cpp,h "$fork" -- "${files[@]}" 2>&1 || true)
  if ! grep -qE 'did not modify any files|no modified files to format' <<<"$diff"; then
    unformatted+=("changed lines in tracked files, as git clang-format $fork would change them:")
    mapfile -t -O ${#unformatted[@]} unformatted < <(sed 's/^/    /' <<<"$diff")
  fi
  echo "clang-format: ${#files[@]} files, changed lines only (git clang-format $fork formats them)"
  [ ${#unformatted[@]} -gt 0 ] && printf '  %s\n' "${unformatted[@]}"
fi

[ ${#findings[@]} -eq 0 ] && [ ${#unformatted[@]} -eq 0 ] && [ "$tidy_failed" = 0 ]
