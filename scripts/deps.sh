#!/usr/bin/env bash
# Installs what one use of the tree needs, where it is missing (Debian):
#   scripts/deps.sh run    build the library and run the tool
#   scripts/deps.sh test   that, and everything the suite needs (the default)
#   scripts/deps.sh fuzz   that of run, and clang with its libFuzzer runtime
#   scripts/deps.sh windows  the cross compiler, GoogleTest's sources and wine
set -euo pipefail
need="${1:-test}"

# One package a line, so that a need can grow without touching the others.
run_pkgs=(
  cmake
  make
  g++
  gcc
  iproute2
)
test_pkgs=(
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  pkg-config
  snmpd
  snmp
  iputils-ping
  fping
  nftables
  procps
  python3
  doxygen
  libcap2-bin
  man-db
)
fuzz_pkgs=(
  clang
)
windows_pkgs=(
  cmake
  make
  g++-mingw-w64-x86-64-posix
  libgtest-dev
  libgmock-dev
  wine
  wine64
)

case "$need" in
  run) pkgs=("${run_pkgs[@]}") ;;
  test) pkgs=("${run_pkgs[@]}" "${test_pkgs[@]}") ;;
  fuzz) pkgs=("${run_pkgs[@]}" "${fuzz_pkgs[@]}") ;;
  windows) pkgs=("${windows_pkgs[@]}") ;;
  *) echo "usage: scripts/deps.sh [run|test|fuzz|windows]" >&2; exit 2 ;;
esac

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

install_missing() {
  local missing=()
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  [ -n "${apt_updated:-}" ] || { apt-get update -qq; apt_updated=1; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

install_missing "${pkgs[@]}"

if [ "$need" = fuzz ]; then
  # libFuzzer comes with the runtime of the clang that is installed, whatever
  # its version.
  major=$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
  runtime="libclang-rt-${major}-dev"
  if apt-cache show "$runtime" >/dev/null 2>&1; then
    install_missing "$runtime"
  fi
fi
