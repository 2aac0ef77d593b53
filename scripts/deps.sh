#!/usr/bin/env bash
# Makes sure the Debian packages this project needs are installed. As root it
# installs what is missing; otherwise it prints the exact apt-get line and
# stops.
#
#   scripts/deps.sh          what the main job needs: build the module and
#                            tarvik-sim, and boot (scripts/boot.sh)
#   scripts/deps.sh --test   that and what the tests need (scripts/test.sh)
#   --list                   print the packages instead of checking them
set -euo pipefail

MAIN_PACKAGES=(
  cmake ninja-build g++ clang lld pkgconf
  libunicorn-dev libcli11-dev libtomlplusplus-dev nlohmann-json3-dev
  libsimdjson-dev zlib1g-dev liblzma-dev nettle-dev
  libzip-dev  # LPC waveforms written as sigrok session files
  python3 python3-pefile
)
# The suites, the linters, and the QEMU boot under Debian's OVMF.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev clang-format clang-tidy llvm
  xz-utils uefitool-cli ovmf-ia32 qemu-system-x86
  libclang-rt-14-dev  # libFuzzer for the fuzz targets
  chromium            # the HTML report is checked in a headless browser
  make uuid-dev       # the source build in EDK II: BaseTools' C tools (GenFw links libuuid)
  sigrok-cli unzip    # written LPC waveforms read back by libsigrok; the bench's LPC figures
)

packages=("${MAIN_PACKAGES[@]}")
list=0
for arg in "$@"; do
  case "$arg" in
    --test) packages+=("${TEST_PACKAGES[@]}") ;;
    --list) list=1 ;;
    *) echo "usage: $0 [--test] [--list]" >&2; exit 2 ;;
  esac
done

if [ "$list" -eq 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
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
