#!/usr/bin/env bash
# The board's builds in CI: installs the cross compilers, qemu-user and the packaging and manual
# tools where missing, then configures, builds and tests the armhf and arm64 trees (the whole
# suite under qemu-user, the package and manual checks included) and prints the time of each
# part and the size and dynamic dependencies of each target's binary.
#   .ci/board.sh                  everything
#   .ci/board.sh install          only the packages (the native suite needs some of them too)
#   .ci/board.sh armhf|arm64 ...  only those targets (after installing)
set -euo pipefail
cd "$(dirname "$0")/.."

. .ci/common.sh

# The cross toolchains and their C libraries, the emulator, and what the package and manual
# tests run: dpkg-shlibdeps (dpkg-dev), file (CPack's scan for binaries), lintian and
# hardening-check (devscripts), groff and mandoc, dtc for the packaged overlays; the targets'
# alsa-lib for the ALSA plugin.
packages=(
  g++-arm-linux-gnueabihf libc6-dev-armhf-cross
  g++-aarch64-linux-gnu libc6-dev-arm64-cross
  qemu-user
  dpkg-dev file lintian devscripts groff-base mandoc device-tree-compiler
  cmake ninja-build googletest
  libasound2-dev:armhf libasound2-dev:arm64
)

# The targets' alsa-lib, for the ALSA plugin, comes as the targets' own packages (there is no
# -cross one): dpkg must know the two architectures before apt can install them.
add_architectures() {
  local arch
  for arch in armhf arm64; do
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      echo "adding the $arch architecture to dpkg"
      dpkg --add-architecture "$arch"
    fi
  done
}



# Size of a stripped copy, and the libraries the binary needs at run time.
figures() {
  local target=$1 triplet=$2 bin=build-$1/spifeed
  local stripped
  stripped=$(mktemp)
  "$triplet-strip" -o "$stripped" "$bin"
  printf '%-6s spifeed: %6d bytes (%6d stripped), NEEDED: %s\n' "$target" \
    "$(stat -c %s "$bin")" "$(stat -c %s "$stripped")" \
    "$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
  rm -f "$stripped"
}

run_target() {
  local target=$1
  timed "$target configure" cmake --preset "$target"
  timed "$target build" cmake --build --preset "$target"
  timed "$target test" ctest --preset "$target"
}

targets=()
only_install=false
for arg in "${@:-armhf arm64}"; do
  for word in $arg; do
    case $word in
      install) only_install=true ;;
      armhf | arm64) targets+=("$word") ;;
      *) echo "usage: $0 [install] [armhf] [arm64]" >&2; exit 2 ;;
    esac
  done
done

add_architectures
timed "install packages" install_packages "${packages[@]}"
if $only_install && [ "${#targets[@]}" -eq 0 ]; then
  exit 0
fi

for target in "${targets[@]}"; do
  run_target "$target"
done

# The plugin's packages of both targets (and the build machine's, where the native suite made
# it) installed side by side, as a 32-bit player beside a 64-bit one needs.
plugins=()
for tree in build-arm64 build-armhf build; do
  for deb in "$tree"/package-check/libasound2-plugin-spifeed_*.deb; do
    [ -f "$deb" ] && plugins+=("$deb")
  done
done
if [ "${#plugins[@]}" -ge 2 ]; then
  timed "plugins side by side" packaging/check-multiarch.sh "${plugins[@]}"
fi

echo "=== figures"
for target in "${targets[@]}"; do
  case $target in
    armhf) figures armhf arm-linux-gnueabihf ;;
    arm64) figures arm64 aarch64-linux-gnu ;;
  esac
done
echo "=== time per part"
printf '%s\n' "${timings[@]}"
