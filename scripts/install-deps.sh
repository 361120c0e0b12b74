#!/usr/bin/env bash
# Installs every Debian package that building and testing brisvane needs.
# Idempotent: packages already present are left alone, and apt is not
# touched at all when nothing is missing. Nothing is fetched from elsewhere.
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
  # tests, benchmarks, fuzzing, checks
  libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev clang-tidy-14 python3
  # the engine configurations checked against the engine's JSON Schema
  python3-jsonschema
  # benchmark peers and measurements
  curl time
  # the lab: real protocol peers, and an independent reader of the engine's zip
  v2ray unzip
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Устанавливаю пакеты: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq || true
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
