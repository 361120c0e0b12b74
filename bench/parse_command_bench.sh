#!/usr/bin/env bash
# `brisvane parse` of one large list, two builds side by side: runs alternate
# between them (A, B, A, B ...) so that drift of a shared machine hits both
# alike. Prints each run's wall time and peak memory, then the medians and
# links per second (a link: a line of the list). Timed runs write to
# /dev/null, so that the file system's share is not counted; one more run of
# each writes a file, and the two files must be the same bytes. Builds
# nothing.
#
#   bench/parse_command_bench.sh BRISVANE_A BRISVANE_B LIST [RUNS]
#
# A list of real links at scale: build/bin/parsers_bench --write-real-corpus=FILE [--lists=DIR] [--links=N]
set -euo pipefail

a=$1
b=$2
list=$3
runs=${4:-7}
links=$(wc -l <"$list")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One timed run: prints "wall_seconds peak_kib".
measure() {
  local out=$1
  shift
  /usr/bin/time -v "$@" >"$out" 2>"$work/time" || { cat "$work/time" >&2; exit 1; }
  awk -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; wall = s }
    /Maximum resident set size/ { rss = $2 }
    END { printf "%.3f %d\n", wall, rss }' "$work/time"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "$list: $links ссылок, $runs прогонов каждой сборки"
for i in $(seq "$runs"); do
  read -r wall_a rss_a < <(measure /dev/null "$a" parse "$list")
  read -r wall_b rss_b < <(measure /dev/null "$b" parse "$list")
  echo "$wall_a $rss_a" >>"$work/a"
  echo "$wall_b $rss_b" >>"$work/b"
  printf 'прогон %d: A %s с, %s КиБ; B %s с, %s КиБ\n' "$i" "$wall_a" "$rss_a" "$wall_b" "$rss_b"
done
"$a" parse "$list" >"$work/out-a"
"$b" parse "$list" >"$work/out-b"
cmp -s "$work/out-a" "$work/out-b" || { echo "выводы сборок различаются" >&2; exit 1; }
for side in a b; do
  wall=$(cut -d' ' -f1 "$work/$side" | median)
  rss=$(cut -d' ' -f2 "$work/$side" | median)
  awk -v s="${side^^}" -v w="$wall" -v r="$rss" -v n="$links" \
    'BEGIN { printf "%s: медиана %.2f с, %.0f ссылок/с, пик %.0f МиБ\n", s, w, n / w, r / 1024 }'
done
echo "выводы одинаковы байт в байт"
