#!/usr/bin/env bash
# Builds the third-party parts of the Windows build into build/windows-deps/,
# once: OpenSSL from Debian's source package and GoogleTest/GoogleMock from
# Debian's googletest sources, both static, with the mingw-w64 posix
# compiler; and include/, links to the header-only libraries of /usr/include.
# The stamp file names the Debian versions built; a run that finds them
# unchanged does nothing. Run scripts/install-deps.sh windows first.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
deps="$root/build/windows-deps"
jobs="${JOBS:-6}"
mingw=x86_64-w64-mingw32

version_of() { dpkg-query -W -f='${Version}' "$1"; }

rest_of_stamp="googletest $(version_of googletest)
g++-mingw-w64-x86-64-posix $(version_of g++-mingw-w64-x86-64-posix)
script $(sha256sum "$0" "$root/cmake/toolchain-mingw64.cmake" | sha256sum | cut -c1-16)"

# The OpenSSL versions of Debian's source packages, newest first.
listed="$(apt-cache showsrc openssl 2>/dev/null | sed -n 's/^Version: //p' | sort -u -r -V)"
if [ -z "$listed" ]; then
  echo "Нет исходного пакета openssl: запустите scripts/install-deps.sh windows" >&2
  exit 1
fi

# Built already: the same tools, and an OpenSSL that Debian still lists.
# (rm -rf build/windows-deps takes up a newer one.)
if [ -f "$deps/stamp" ]; then
  built="$(sed -n 's/^openssl //p' "$deps/stamp")"
  if [ -n "$built" ] && grep -qxF "$built" <<<"$listed" &&
     [ "$(tail -n +2 "$deps/stamp")" = "$rest_of_stamp" ]; then
    exit 0
  fi
fi

# The newest listed version whose sources can be fetched (a mirror may
# lack the security suite's).
mkdir -p "$root/build"
download="$(mktemp -d "$root/build/openssl-source.XXXXXX")"
trap 'rm -rf "$download"' EXIT
openssl_version=""
for version in $listed; do
  if (cd "$download" && apt-get source -qq -o APT::Sandbox::User=root --download-only "openssl=$version" \
        >/dev/null 2>&1); then
    openssl_version="$version"
    break
  fi
  rm -f "$download"/*
done
if [ -z "$openssl_version" ]; then
  echo "Не скачать исходный пакет openssl: запустите scripts/install-deps.sh windows" >&2
  exit 1
fi
stamp_text="openssl $openssl_version
$rest_of_stamp"

echo "Собираю сторонние части для Windows в $deps"
rm -rf "$deps"
mkdir -p "$deps/src" "$deps/include"
# The compilers' output goes to a log, shown when a step fails.
log="$root/build/windows-deps.log"
: >"$log"
trap 'status=$?; rm -rf "$download"; if [ $status -ne 0 ]; then tail -n 40 "$log" >&2;
      echo "Сборка сторонних частей не удалась (весь вывод: $log)" >&2; fi' EXIT

# Header-only libraries through links: /usr/include itself must not be on
# the include path of a Windows build.
for name in boost nlohmann fmt; do
  ln -s "/usr/include/$name" "$deps/include/$name"
done

# OpenSSL: static libraries and headers only; the program uses neither
# OpenSSL's apps nor its configuration files.
(
  cd "$deps/src"
  dpkg-source -x --no-check "$download/openssl_$openssl_version.dsc" openssl
  cd openssl
  ./Configure mingw64 --cross-compile-prefix=$mingw- no-shared no-tests \
    --prefix="$deps/openssl" --libdir=lib --openssldir="$deps/openssl/ssl"
  make -s -j"$jobs" build_libs
  make -s -j"$jobs" install_dev
) >>"$log" 2>&1

# GoogleTest and GoogleMock, as Debian's package ships their sources.
cmake -S /usr/src/googletest -B "$deps/src/googletest" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps/googletest" >>"$log" 2>&1
cmake --build "$deps/src/googletest" -j "$jobs" >>"$log" 2>&1
cmake --install "$deps/src/googletest" >>"$log" 2>&1

rm -rf "$deps/src"
printf '%s' "$stamp_text" >"$deps/stamp"
echo "Готово: $(tr '\n' ';' <"$deps/stamp")"
