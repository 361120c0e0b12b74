#!/usr/bin/env bash
# Runs fuzz targets for the given number of seconds each (default 20): every
# target, or only those named after the seconds (scripts/fuzz.sh 600 url
# answer). Each is seeded with its corpus in fuzz/corpus/<name>/ and the kept
# crash inputs in fuzz/regressions/<name>/. New interesting inputs go to a
# scratch folder, so the repository is not changed. Inputs may grow to 1 MB
# so that faults that need a large input can show. Exit status is non-zero
# on any crash, hang (30 s on one input) or undefined behaviour.
set -euo pipefail
seconds=${1:-20}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/fuzz/bin"
work="$root/build/fuzz/corpus-work"
# UBSan only reports by default; a finding must stop the run like a crash.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}
targets=()
if [ $# -gt 0 ]; then
  for name in "$@"; do
    targets+=("$bin/${name}_fuzz")
  done
else
  targets=("$bin"/*_fuzz)
fi
status=0
for target in "${targets[@]}"; do
  if [ ! -x "$target" ]; then
    echo "fuzz: no target $target (cmake --preset fuzz && cmake --build --preset fuzz)"
    status=1
    continue
  fi
  name=$(basename "$target" _fuzz)
  mkdir -p "$work/$name"
  seeds=()
  for dir in "$root/fuzz/corpus/$name" "$root/fuzz/regressions/$name"; do
    [ -d "$dir" ] && seeds+=("$dir")
  done
  echo "fuzz $name: ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -max_len=1048576 -timeout=30 -rss_limit_mb=2048 \
        -artifact_prefix="$work/$name-" "$work/$name" "${seeds[@]}" >"$work/$name.log" 2>&1; then
    echo "fuzz $name: FAILED, see $work/$name.log"
    tail -n 40 "$work/$name.log"
    status=1
  else
    grep -E '^Done [0-9]+ runs' "$work/$name.log" | sed "s/^/fuzz $name: /" || true
  fi
done
exit $status
