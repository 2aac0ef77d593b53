#!/usr/bin/env bash
# Makes sure the Debian packages this project builds and tests with are
# installed. As root it installs what is missing; otherwise it prints the
# exact apt-get line and stops. `deps.sh test` adds the packages that only
# the tests need.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ clang lld llvm pkgconf clang-format clang-tidy
  libgtest-dev libgmock-dev
  libunicorn-dev libcli11-dev libtomlplusplus-dev nlohmann-json3-dev
  python3 python3-pefile xz-utils
  libclang-rt-14-dev
  uefitool-cli ovmf-ia32 qemu-system-x86
)
# Only for the tests: the HTML report is checked in a headless browser.
TEST_PACKAGES=(chromium)
[ "${1:-}" = test ] && PACKAGES+=("${TEST_PACKAGES[@]}")

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing Debian packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
