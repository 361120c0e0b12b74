#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds (default 20),
# seeded with its corpus in fuzz/corpus/<name>/ and the kept crash inputs in
# fuzz/regressions/<name>/. New interesting inputs go to a scratch folder, so
# the repository is not changed. Exit status is non-zero on any crash.
set -euo pipefail
seconds=${1:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/fuzz/bin"
work="$root/build/fuzz/corpus-work"
status=0
for target in "$bin"/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target" _fuzz)
  mkdir -p "$work/$name"
  seeds=()
  for dir in "$root/fuzz/corpus/$name" "$root/fuzz/regressions/$name"; do
    [ -d "$dir" ] && seeds+=("$dir")
  done
  echo "fuzz $name: ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
        -artifact_prefix="$work/$name-" "$work/$name" "${seeds[@]}" >"$work/$name.log" 2>&1; then
    echo "fuzz $name: FAILED, see $work/$name.log"
    tail -n 40 "$work/$name.log"
    status=1
  fi
done
exit $status
