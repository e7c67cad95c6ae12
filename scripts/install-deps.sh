#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; does nothing when all are present.
set -euo pipefail

# "install-deps.sh demo": only what building the t7 program needs (make demo).
demo_packages=(
  build-essential cmake ninja-build pkg-config
  libasio-dev libsqlite3-dev libcli11-dev nlohmann-json3-dev libboost-dev
)
packages=(
  "${demo_packages[@]}" help2man
  libgtest-dev libgmock-dev libbenchmark-dev
  tshark python3-prometheus-client python3 python3-pytest python3-hypothesis haproxy
  clang-14 libclang-rt-14-dev
  g++-mingw-w64-i686 binutils-mingw-w64-i686
  wine wine32:i386
)
if [ "${1:-}" = demo ]; then packages=("${demo_packages[@]}"); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run 'sudo $0' or install them with apt-get" >&2
  exit 1
fi

# wine32 is an i386 package: the architecture must be known to dpkg before apt can see it.
if [[ " ${missing[*]} " == *" wine32:i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi

export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
