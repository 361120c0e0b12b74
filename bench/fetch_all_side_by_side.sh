#!/usr/bin/env bash
# fetch_all of many generated lists, two builds of fetch_all_bench side by
# side: one server (of build B) serves the lists from a process of its own,
# and the fetches alternate between the builds (A, B, A, B ...) so that drift
# of a shared machine hits both alike. Prints each run's wall time and peak
# memory, then the medians, the peak bytes per node kept and the median of
# the pairs' ratios B/A (wall time and peak). Builds nothing.
#
#   bench/fetch_all_side_by_side.sh BENCH_A BENCH_B [SOURCES] [RUNS] [PORT] [--same]
set -euo pipefail

a=$1
b=$2
sources=${3:-200}
runs=${4:-5}
port=${5:-18475}
same=${6:-}

work=$(mktemp -d)
"$b" serve --port "$port" --sources "$sources" $same 2>"$work/serve" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 600); do
  grep -q '^serving' "$work/serve" 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || { cat "$work/serve" >&2; echo "сервер не запустился (порт $port занят?)" >&2; exit 1; }
  sleep 0.1
done
cat "$work/serve"

# One timed run: prints "wall_seconds peak_kib nodes".
measure() {
  /usr/bin/time -v "$@" >"$work/out" 2>"$work/time" || { cat "$work/out" "$work/time" >&2; exit 1; }
  local nodes
  nodes=$(sed -n 's/.* \([0-9]*\) unique.*/\1/p' "$work/out")
  awk -F': ' -v nodes="$nodes" '
    /Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; wall = s }
    /Maximum resident set size/ { rss = $2 }
    END { printf "%.3f %d %d\n", wall, rss, nodes }' "$work/time"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for i in $(seq "$runs"); do
  for side in a b; do
    bench=$a
    [ "$side" = b ] && bench=$b
    read -r wall rss nodes < <(measure "$bench" fetch --port "$port" --sources "$sources")
    echo "$wall $rss $nodes" >>"$work/$side"
    printf 'прогон %d %s: %s с, %s КиБ, узлов %s\n' "$i" "${side^^}" "$wall" "$rss" "$nodes"
  done
done
paste -d' ' "$work/a" "$work/b" | awk '{ print $4 / $1, $5 / $2 }' >"$work/ratios"
for side in a b; do
  wall=$(cut -d' ' -f1 "$work/$side" | median)
  rss=$(cut -d' ' -f2 "$work/$side" | median)
  nodes=$(head -1 "$work/$side" | cut -d' ' -f3)
  awk -v s="${side^^}" -v w="$wall" -v r="$rss" -v n="$nodes" \
    'BEGIN { printf "%s: медиана %.2f с, пик %.0f МиБ, %.0f байт на узел\n", s, w, r / 1024, r * 1024 / n }'
done
printf 'B/A по парам, медианы: время %.2f, пик %.2f\n' "$(cut -d' ' -f1 "$work/ratios" | median)" \
  "$(cut -d' ' -f2 "$work/ratios" | median)"
