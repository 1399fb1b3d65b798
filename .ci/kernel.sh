#!/usr/bin/env bash
# The real Linux SPI stack end to end: builds spisim.ko (an SPI controller on bus 1 with the
# client model behind it) against Debian's amd64 kernel headers, boots the matching Debian
# kernel under qemu-system-x86_64 with busybox as init, and runs the native build/spifeed and
# build/spifeed-check against /dev/spidev1.0 there (tests/kernel/). Installs what is missing with apt; the kernel
# image is only downloaded and unpacked, into the cache outside the tree
# ($SPIFEED_GUEST_CACHE, default /var/cache/spifeed-guest). Idempotent.
#   .ci/kernel.sh                   everything
#   .ci/kernel.sh install           only the packages and the kernel image
#   .ci/kernel.sh --cases A,B ...   the named cases only (other arguments go to run-guest.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

. .ci/common.sh
. tests/kernel/guest.sh

# The module's build (headers, kbuild, a compiler), the emulator, the guest's init and the
# packer; the native tool's build; g++'s static C library for the guest's helper; alsa-lib and
# aplay for the ALSA device's case.
packages=(
  linux-headers-amd64 make gcc
  qemu-system-x86 cpio kmod
  cmake ninja-build g++ libc6-dev
  libasound2-dev alsa-utils
)

only_install=false
if [ "${1:-}" = install ]; then
  only_install=true
  shift
fi

timed "kernel: install packages" install_packages "${packages[@]}"

# The headers the meta package brings (linux-headers-6.1.0-N-amd64) name the kernel release.
kver=$(dpkg-query -W -f='${Depends}' linux-headers-amd64 | tr ',' '\n' |
  sed -n 's/^ *linux-headers-\([0-9][^ ]*\).*/\1/p' | head -n 1)
kdir=/usr/src/linux-headers-$kver
if [ -z "$kver" ] || [ ! -d "$kdir" ]; then
  echo "kernel.sh: no headers for the amd64 kernel (found '$kver')" >&2
  exit 1
fi

# The image and busybox (static: it needs nothing beside it) are fetched, never installed.
timed "kernel: fetch image" guest_fetch amd64 "linux-image-$kver" busybox-static
busybox=$(guest_unpack amd64 busybox-static)/bin/busybox
tree=$(guest_unpack amd64 "linux-image-$kver")
image=$tree/boot/vmlinuz-$kver
if [ "$(guest_kernel_version "$tree")" != "$kver" ] || [ ! -f "$image" ]; then
  echo "kernel.sh: the image in $tree is not $kver" >&2
  exit 1
fi
if $only_install; then
  exit 0
fi

work=build/kernel
mkdir -p "$work"
jobs=$(($(nproc) < 4 ? $(nproc) : 4))

# The tool, the ALSA plugin and the guest's helper (tests/kernel/CMakeLists.txt: static) from
# the native tree.
build_tool() {
  cmake --preset default >/dev/null
  cmake --build --preset default --target spifeed spifeed-check spifeed_alsa_plugin guestrun pcm_sequences -j "$jobs"
}
build_module() {
  make -C kernel KDIR="$kdir" -j "$jobs"
}

timed "kernel: build the tools and the plugin" build_tool
timed "kernel: build spisim.ko" build_module

echo "kernel $kver (headers $kdir, image $image)"
echo "module $(modinfo -F version kernel/spisim.ko) vermagic $(modinfo -F vermagic kernel/spisim.ko)"
# srcversion covers the module's own files only: name the client model it was built with.
echo "client model: $(cat sim/model/client_model.h sim/model/client_model.c | sha256sum | cut -c1-16) (sha256 of sim/model/client_model.h and .c)"
timed "kernel: boot and run" tests/kernel/run-guest.sh --kernel "$image" --busybox "$busybox" --module kernel/spisim.ko \
  --tool build/spifeed --check build/spifeed-check --helper build/guestrun \
  --alsa build/libasound_module_pcm_spifeed.so \
  --sequences build/pcm_sequences --table tests/conformance/expected.table --sound "$tree" --work "$work" "$@"

echo "=== time per part"
printf '%s\n' "${timings[@]}"
