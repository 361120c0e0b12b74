#!/usr/bin/env bash
# The HTTP client against curl: N GETs of a 204 page through the same local
# proxy, P at a time, each on a fresh connection, runs alternating between
# the two. Prints each run's wall time and peak memory, then the medians and
# the ratio ours/curl. Builds nothing: build the release tree first
# (targets http_client_bench and brisvane-loopback).
#
#   bench/http_proxy_vs_curl.sh [BUILD_DIR] [RUNS] [REQUESTS] [PARALLEL]
set -euo pipefail

build=${1:-build}
runs=${2:-7}
requests=${3:-5000}
parallel=${4:-256}
bin="$build/bin"
for tool in "$bin/http_client_bench" "$bin/brisvane-loopback" /usr/bin/time curl; do
  if ! command -v "$tool" >/dev/null; then
    echo "не найден $tool" >&2
    exit 2
  fi
done

work=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

mkfifo "$work/control"
"$bin/brisvane-loopback" <"$work/control" >"$work/ports" &
exec 3>"$work/control"
for _ in $(seq 50); do
  grep -q '^proxy ' "$work/ports" 2>/dev/null && break
  sleep 0.1
done
server_port=$(awk '$1 == "server" {print $2}' "$work/ports")
proxy_port=$(awk '$1 == "proxy" {print $2}' "$work/ports")
echo "сервер 204: 127.0.0.1:$server_port, прокси: 127.0.0.1:$proxy_port; $requests запросов, $parallel одновременно"

url="http://127.0.0.1:$server_port/generate_204"
for _ in $(seq "$requests"); do
  printf 'url = "%s"\noutput = "/dev/null"\n' "$url"
done >"$work/curl.conf"

ours=("$bin/http_client_bench" --server "$server_port" --proxy "$proxy_port" --requests "$requests" --parallel "$parallel")
# "Connection: close" keeps curl from reusing its connections to the proxy,
# as the client's no-reuse mode does; --parallel-immediate makes curl open
# them at once instead of first waiting to see whether one can be shared
# (without it curl is several times slower here, which would flatter us).
theirs=(curl -s --parallel --parallel-immediate --parallel-max "$parallel" --proxy "http://127.0.0.1:$proxy_port"
        -H "Connection: close" --config "$work/curl.conf")

# One timed run: prints "wall_seconds peak_kib".
measure() {
  /usr/bin/time -v "$@" >/dev/null 2>"$work/time" || { cat "$work/time" >&2; exit 1; }
  awk -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; wall = s }
    /Maximum resident set size/ { rss = $2 }
    END { printf "%.3f %d\n", wall, rss }' "$work/time"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

connections_before() {
  echo stats >&3
  sleep 0.2
  awk '$1 == "connections" {c = $3} END {print c + 0}' "$work/ports"
}

measure "${ours[@]}" >/dev/null  # warm-up, not counted
measure "${theirs[@]}" >/dev/null
printf '%-4s %12s %12s %12s %12s\n' run "ours s" "curl s" "ours KiB" "curl KiB"
: >"$work/ours" ; : >"$work/theirs"
for run in $(seq "$runs"); do
  before=$(connections_before)
  read -r our_wall our_rss < <(measure "${ours[@]}")
  middle=$(connections_before)
  read -r their_wall their_rss < <(measure "${theirs[@]}")
  after=$(connections_before)
  echo "$our_wall $our_rss" >>"$work/ours"
  echo "$their_wall $their_rss" >>"$work/theirs"
  printf '%-4s %12s %12s %12s %12s   (соединений с прокси: %d и %d)\n' "$run" "$our_wall" "$their_wall" "$our_rss" \
    "$their_rss" $((middle - before)) $((after - middle))
done

our_median=$(awk '{print $1}' "$work/ours" | median)
their_median=$(awk '{print $1}' "$work/theirs" | median)
our_rss=$(awk '{print $2}' "$work/ours" | median)
their_rss=$(awk '{print $2}' "$work/theirs" | median)
echo "медианы: ours ${our_median} s, curl ${their_median} s, ours/curl $(awk -v a="$our_median" -v b="$their_median" 'BEGIN {printf "%.2f", a / b}')"
echo "пиковая память (медиана): ours ${our_rss} KiB, curl ${their_rss} KiB"
