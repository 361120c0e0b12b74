#!/usr/bin/env bash
# Runs a Windows program of the build under wine64, in a private wine prefix
# of the build tree: the emulator CTest starts every Windows test through.
#   scripts/wine-run.sh PREFIX PROGRAM.exe [ARGS...]
#   scripts/wine-run.sh PREFIX              only make the prefix
# The prefix is made on first use (about 15 s), once even when many tests
# start together. No desktop is needed: nothing here opens a window.
set -euo pipefail

prefix="$(realpath -m "$1")"
shift
wine_dir=/usr/lib/wine
if [ ! -x "$wine_dir/wine64" ]; then
  echo "Нет wine64 ($wine_dir/wine64): запустите scripts/install-deps.sh windows" >&2
  exit 127
fi
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No Mono or Gecko installers on first start, and no display wanted.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
export PATH="$wine_dir:$PATH"

# A prefix counts as made (a mark in it) once a program has run in it;
# wineboot's exit code alone is not trusted either way: it once ended with
# 53 (the low byte of "DLL not found") in CI, and what it had printed was
# lost. So its output goes to a log beside the prefix, a failed attempt is
# shown, the half-made prefix is removed and the making starts over, three
# times at most.
made="$prefix/.made"
prefix_works() {
  [ -f "$prefix/system.reg" ] &&
    "$wine_dir/wine64" cmd.exe /c exit </dev/null >/dev/null 2>&1
}

make_prefix() {
  local log="$prefix.log"
  for attempt in 1 2 3; do
    code=0
    "$wine_dir/wine64" wineboot --init </dev/null >"$log" 2>&1 || code=$?
    "$wine_dir/wineserver" --wait || true
    if prefix_works; then
      # The check's session ends first, so that the next start sets its own
      # server's persistence.
      "$wine_dir/wineserver" --wait || true
      touch "$made"
      return 0
    fi
    echo "wine-run: префикс wine не создан (попытка $attempt, код wineboot $code); wine вывел:" >&2
    tail -n 40 "$log" >&2
    "$wine_dir/wineserver" -k 2>/dev/null || true
    rm -rf "$prefix"
    sleep 2
  done
  echo "wine-run: не удалось создать префикс wine в $prefix" >&2
  return 1
}

if [ ! -f "$made" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$made" ]; then
      make_prefix
    fi
  ) 9>"$prefix.lock"
fi

if [ $# -eq 0 ]; then
  exit 0
fi

# Wine's services, started with the first program of a wine session, keep
# that program's standard streams open for as long as the session lasts,
# and whoever reads them (CTest) would wait that long. So a session is
# started by a program of its own with its streams on /dev/null, and it
# stays 30 s after its last program, so that the next test finds it
# running. With a session running, both steps take a few milliseconds.
"$wine_dir/wineserver" -p30 </dev/null >/dev/null 2>&1 || true
"$wine_dir/wine64" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true

# Listing a program's tests (CTest's discovery, which runs for every test
# program once it is rebuilt) has no effects, so a listing that ended
# without a word is asked again: wine once ended a listing with exit code
# 66 and no output, and the whole test run failed with it.
for arg in "$@"; do
  if [ "$arg" = --gtest_list_tests ]; then
    listing="$(mktemp)"
    trap 'rm -f "$listing"' EXIT
    for attempt in 1 2 3; do
      code=0
      "$wine_dir/wine64" "$@" >"$listing" || code=$?
      if [ "$code" -eq 0 ] || [ -s "$listing" ] || [ "$attempt" -eq 3 ]; then
        break
      fi
      echo "wine-run: пустой список тестов (код $code), спрашиваю ещё раз" >&2
      sleep 1
    done
    cat "$listing"
    exit "$code"
  fi
done

exec "$wine_dir/wine64" "$@"
