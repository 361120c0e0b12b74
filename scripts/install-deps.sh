#!/usr/bin/env bash
# Installs every Debian package that building and testing brisvane needs.
# Idempotent: packages already present are left alone, and apt is not
# touched at all when nothing is missing. Nothing is fetched from elsewhere.
#
#   scripts/install-deps.sh           the Linux build and its tests
#   scripts/install-deps.sh windows   also the Windows cross-build and wine,
#                                     and Debian's source entries for OpenSSL
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache make pkg-config
  # libraries
  libboost1.81-dev nlohmann-json3-dev libfmt-dev libssl-dev
  # the engine's release archives (zip, tar.gz); the MinGW one for the Windows build
  zlib1g-dev libz-mingw-w64-dev
  # GNOME's proxy settings through GSettings (GIO); for their tests GNOME's schemas,
  # glib-compile-schemas and gsettings, and dconf on a private session bus
  libglib2.0-dev libglib2.0-bin gsettings-desktop-schemas dconf-gsettings-backend dconf-service dbus-daemon
  # the carried root certificates (Mozilla's set, as Debian packages it)
  ca-certificates
  # tests, benchmarks, fuzzing, checks; the time zones the unit tests are run in again
  libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev clang-tidy-14 python3 tzdata
  # the engine configurations checked against the engine's JSON Schema
  python3-jsonschema
  # file capabilities set and read by the system's own tools in the TUN tests
  libcap2-bin
  # benchmark peers and measurements
  curl time
  # the lab: real protocol peers, and an independent reader of the engine's zip
  v2ray unzip
)

windows=false
if [ "${1:-}" = "windows" ]; then
  windows=true
  packages+=(
    # the cross compiler with the posix thread model (std::thread, std::mutex)
    g++-mingw-w64-x86-64-posix
    # zlib built for Windows
    libz-mingw-w64-dev
    # GoogleTest's sources, built for Windows by scripts/build-windows-deps.sh
    googletest
    # OpenSSL from Debian's source package: apt-get source unpacks with
    # dpkg-source; OpenSSL's Configure is perl
    dpkg-dev perl
    # the Windows tests run under wine
    wine64
  )
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Устанавливаю пакеты: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq || true
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# `apt-get source openssl` needs deb-src entries. They are made from the
# machine's own deb entries for Debian 12 (bookworm, bookworm-updates,
# bookworm-security), so that the sources come from the same mirror as the
# binary packages, and written once into a file of their own.
if $windows && ! apt-cache showsrc openssl 2>/dev/null | grep -q '^Package: openssl'; then
  entries=/etc/apt/sources.list.d/brisvane-deb-src.sources
  if [ ! -f "$entries" ]; then
    echo "Добавляю источники исходных пакетов Debian: $entries"
    python3 - "$entries" <<'PY' | "${sudo_cmd[@]}" tee "$entries" >/dev/null
import glob, re, sys
stanzas = []
# deb822 files: every "Types: deb" stanza of a bookworm suite, as deb-src.
for name in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    if name == sys.argv[1]:
        continue
    for block in open(name, encoding="utf-8").read().split("\n\n"):
        fields = {}
        for line in block.splitlines():
            if ":" in line and not line.startswith((" ", "#")):
                key, value = line.split(":", 1)
                fields[key.strip()] = value.strip()
        if "deb" in fields.get("Types", "").split() and "bookworm" in fields.get("Suites", ""):
            stanza = {"Types": "deb-src", "URIs": fields["URIs"], "Suites": fields["Suites"],
                      "Components": fields.get("Components", "main")}
            if "Signed-By" in fields:
                stanza["Signed-By"] = fields["Signed-By"]
            stanzas.append(stanza)
# one-line files: "deb [options] URI bookworm... components".
for name in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        lines = open(name, encoding="utf-8").read().splitlines()
    except OSError:
        continue
    for line in lines:
        m = re.match(r"^deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(bookworm\S*)\s+(.+)$", line.strip())
        if m:
            stanzas.append({"Types": "deb-src", "URIs": m.group(2), "Suites": m.group(3),
                            "Components": m.group(4)})
if not stanzas:
    stanzas = [
        {"Types": "deb-src", "URIs": "http://deb.debian.org/debian", "Suites": "bookworm bookworm-updates",
         "Components": "main", "Signed-By": "/usr/share/keyrings/debian-archive-keyring.gpg"},
        {"Types": "deb-src", "URIs": "http://deb.debian.org/debian-security", "Suites": "bookworm-security",
         "Components": "main", "Signed-By": "/usr/share/keyrings/debian-archive-keyring.gpg"},
    ]
print("# Debian's source packages, for the Windows build's OpenSSL (brisvane scripts/install-deps.sh)")
print("\n\n".join("\n".join(f"{k}: {v}" for k, v in s.items()) for s in stanzas))
PY
  fi
  "${sudo_cmd[@]}" apt-get update -qq
fi
