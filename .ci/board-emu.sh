#!/usr/bin/env bash
# The board's own files on an emulated board: the device-tree overlay (board/spifeed-overlay.dts)
# applied to Debian's tree of the i.MX6 SABRE Lite, Debian's armmp kernel booted on qemu's model
# of that board with busybox as init, Debian's udev running the package's rule
# (board/60-spifeed.rules) and, after it, one that gives spidev nodes to the group spi (as
# Raspberry Pi OS's does), and the armhf spifeed run against the real spi-imx and spidev
# drivers. Nothing answers on that bus, so spifeed must get through setup and stop at the
# client's ready marker: "Unable to get SPI client into command mode", exit status 1.
# A second boot, at the same time, moves the spi1 alias in an overlay (.ci/board-emu-alias.dts)
# onto the controller qemu wires to its SPI flash: that controller must come up as bus 1, and
# spifeed's bytes must reach the flash (qemu's trace of the flash model counts them).
#   .ci/board-emu.sh     installs what is missing, builds the armhf tool, runs the test
# Guest packages are cached in ${SPIFEED_GUEST_CACHE:-/var/cache/spifeed-guest} (tests/kernel/guest.sh);
# the work files go to build-armhf/board-emu/.
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/common.sh
. tests/kernel/guest.sh

start=$SECONDS
board_dtb=imx6q-sabrelite.dtb
work=build-armhf/board-emu
# Debian's udev and the libraries it links (the C library comes from the cross toolchain, as
# for spifeed itself).
udev_packages=(udev libacl1 libblkid1 libcap2 libkmod2 libselinux1 libpcre2-8-0 libzstd1 liblzma5
  libssl3)

timed "board-emu install" install_packages qemu-system-arm device-tree-compiler cpio kmod
bash .ci/board.sh install > /dev/null

cold=cached
[ -f "$GUEST_CACHE/armhf/linux-image-armmp.pkg" ] || cold=cold
timed "board-emu fetch ($cold)" \
  guest_fetch armhf linux-image-armmp busybox-static "${udev_packages[@]}"

build_tool() { cmake --preset armhf > /dev/null && cmake --build --preset armhf --target spifeed; }
timed "board-emu build armhf" build_tool

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

unpack_all() {
  local p
  for p in linux-image-armmp busybox-static "${udev_packages[@]}"; do
    guest_unpack armhf "$p" > /dev/null
  done
}
timed "board-emu unpack" unpack_all

rm -rf "$work"
mkdir -p "$work"
kernel=$(guest_unpack armhf linux-image-armmp)
kver=$(guest_kernel_version "$kernel")
echo "kernel: $kver ($(basename "$(guest_deb armhf linux-image-armmp)"))"

# The overlay compiles without a single warning, and lands on the controller the board's tree
# calls spi1: the second ECSPI controller, where qemu's model has nothing attached (its SPI
# flash sits on the first, spi0).
if dtc -@ -I dts -O dtb -o "$work/spifeed.dtbo" board/spifeed-overlay.dts 2> "$work/dtc.log" &&
    [ ! -s "$work/dtc.log" ]; then
  pass "dtc -@: board/spifeed-overlay.dts compiles without warnings"
else
  cat "$work/dtc.log"
  fail "dtc: board/spifeed-overlay.dts does not compile cleanly"
fi
if ! fdtoverlay -i "$kernel/usr/lib/linux-image-$kver/$board_dtb" -o "$work/board.dtb" \
    "$work/spifeed.dtbo"; then
  fail "fdtoverlay could not apply the overlay to $board_dtb"
  echo "board: 0 passed, 1 failed"
  exit 1
fi
bus=$(fdtget "$work/board.dtb" /aliases spi1)
node=$bus/spifeed@0
got=$(for p in compatible reg spi-max-frequency spi-cpol spi-cpha; do
  echo "$p=$(fdtget "$work/board.dtb" "$node" "$p" 2>&1)"
done; echo "status=$(fdtget "$work/board.dtb" "$bus" status 2>&1)")
want='compatible=spifeed,spi-client reg=0 spi-max-frequency=1000000 spi-cpol= spi-cpha= status=okay'
if [ "$(tr '\n' ' ' <<< "$got")" = "$want " ]; then
  pass "fdtoverlay: $board_dtb has the client at $bus/spifeed@0, mode 3, 1 MHz, controller enabled"
else
  fail "the overlaid $board_dtb lacks the client under spi1 ($bus):"$'\n'"$got"
fi

# The renumbered board: the alias overlay first, then the package's, which follows the alias.
flash_bus=/soc/bus@2000000/spba-bus@2000000/spi@2008000
if dtc -@ -I dts -O dtb -o "$work/alias.dtbo" .ci/board-emu-alias.dts 2> "$work/dtc-alias.log" &&
    [ ! -s "$work/dtc-alias.log" ] &&
    fdtoverlay -i "$kernel/usr/lib/linux-image-$kver/$board_dtb" -o "$work/board-alias.dtb" \
      "$work/alias.dtbo" "$work/spifeed.dtbo"; then
  got="spi1=$(fdtget "$work/board-alias.dtb" /aliases spi1)"
  got+=" client=$(fdtget "$work/board-alias.dtb" "$flash_bus/spifeed@0" compatible 2>&1)"
  got+=" flash=$(fdtget "$work/board-alias.dtb" "$flash_bus/flash@0" status 2>&1)"
  if [ "$got" = "spi1=$flash_bus client=spifeed,spi-client flash=disabled" ]; then
    pass "alias overlay: spi1 is the flash's controller ($flash_bus), the client under it"
  else
    fail "alias overlay: $got"
  fi
else
  cat "$work/dtc-alias.log"
  fail "the alias overlay does not compile cleanly or apply"
fi

# The guest: busybox, udev with the package's rule alone, spifeed, the SPI controller's module
# and the watchdog's, through which the guest resets the board at its end.
make_guest() {
  mkdir -p "$root"/{bin,sbin,lib,etc,proc,sys,dev,run,tmp,usr/bin,usr/lib/udev/rules.d}
  local busybox applet sysroot p tree udev libs
  busybox=$(guest_unpack armhf busybox-static)
  cp "$busybox/bin/busybox" "$root/bin/"
  for applet in sh mount cat grep stat basename readlink od tr su insmod uname reboot ls; do
    ln -s busybox "$root/bin/$applet"
  done
  sysroot=/usr/arm-linux-gnueabihf/lib
  cp "$sysroot/ld-linux-armhf.so.3" "$sysroot/libc.so.6" "$root/lib/"
  for p in "${udev_packages[@]}"; do
    tree=$(guest_unpack armhf "$p")
    for libs in "$tree/lib/arm-linux-gnueabihf" "$tree/usr/lib/arm-linux-gnueabihf"; do
      if [ -d "$libs" ]; then cp -a "$libs/." "$root/lib/"; fi
    done
  done
  udev=$(guest_unpack armhf udev)
  cp "$udev/bin/udevadm" "$root/bin/"
  mkdir -p "$root/lib/systemd"
  ln -s /bin/udevadm "$root/lib/systemd/systemd-udevd"
  cp board/60-spifeed.rules "$root/usr/lib/udev/rules.d/"
  # A later rule that gives every spidev node to another group, as Raspberry Pi OS's
  # 99-com.rules does: the package's rule must still win for the client's node.
  printf '%s\n' 'SUBSYSTEM=="spidev", GROUP="spi", MODE="0660"' > "$root/usr/lib/udev/rules.d/99-com.rules"
  cp build-armhf/spifeed "$root/usr/bin/"
  # Debian's audio group (29, from base-passwd) and a user in it who runs spifeed.
  printf '%s\n' 'root:x:0:0:root:/:/bin/sh' 'player:x:1000:1000::/tmp:/bin/sh' > "$root/etc/passwd"
  printf '%s\n' 'root:x:0:' 'audio:x:29:player' 'spi:x:999:' 'player:x:1000:' > "$root/etc/group"
  # gpio-mxc first: the flash's controller takes its chip select from a GPIO.
  guest_modules "$kernel" "$kver" "$root" gpio-mxc spi-imx imx2_wdt > "$root/modules.list"
  cp .ci/board-emu.init "$root/init"
  chmod 755 "$root/init"
  guest_initramfs "$root" "$work/initrd.gz"
  echo "initramfs: $(stat -c %s "$work/initrd.gz") bytes"
}
root=$work/root
timed "board-emu initramfs" make_guest

# The board's console is its second UART (ttymxc1); the first goes nowhere. The guest resets
# itself when done, which ends qemu (-no-reboot). Both boards boot at once; the renumbered one
# traces what its SPI flash receives.
boot() {
  local name=$1 dtb=$2
  shift 2
  timeout 120 qemu-system-arm -M sabrelite -m 512M -display none -monitor none \
    -serial null -serial "file:$work/$name.log" -no-reboot \
    -kernel "$kernel/boot/vmlinuz-$kver" -dtb "$dtb" -initrd "$work/initrd.gz" \
    -append "console=ttymxc1 rdinit=/init quiet" "$@"
}
boot_start=$SECONDS
boot console "$work/board.dtb" & plain=$!
boot console-alias "$work/board-alias.dtb" -trace 'm25p80_*' -D "$work/flash-trace.log" & moved=$!
status=0
wait "$plain" || status=$?
status_alias=0
wait "$moved" || status_alias=$?
boot_took=$((SECONDS - boot_start))
timings+=("$(printf '%-34s %5d s' "board-emu boot (two boards)" "$boot_took")")
console=$(tr -d '\r' < "$work/console.log")
value() { sed -n "s/^board: $1 //p" <<< "$console" | head -n 1; }

expect() {
  local key=$1 want=$2 what=$3 got
  got=$(value "$key")
  if [ "$got" = "$want" ]; then
    pass "$what: $got"
  else
    fail "$what is '$got', expected '$want'"
  fi
}
want_stderr='Unable to get SPI client into command mode\n'
expect_stderr() {
  local got text
  got=$(value stderr)
  if [ "$got" = "$(printf '%b' "$want_stderr" | od -An -v -tx1 | tr -d ' \n')" ]; then
    pass "spifeed stderr: exactly \"$want_stderr\""
  else
    text=$(printf '%b' "${got//??/\\x&}" | sed -z 's/\n/\\n/g')
    fail "spifeed stderr is \"$text\", expected \"$want_stderr\""
  fi
}

echo "--- the board's own tree: bus 1 is the second controller, with nothing on it"
if [ "$status" -eq 0 ] && grep -qx 'board: end' <<< "$console"; then
  pass "qemu -M sabrelite booted $kver and the guest ran to its end in $boot_took s"
else
  fail "qemu ended with status $status (124: timed out) before the guest's end"
fi
expect kernel "$kver" "guest kernel"
expect buses "spi0=2008000.spi spi1=200c000.spi" "buses by the tree's aliases"
expect device "OF_COMPATIBLE_0=spifeed,spi-client" "spi1.0 from the overlay"
expect override spidev "udev rule: driver_override of spi1.0"
expect driver spidev "spi1.0 bound to"
expect node "crw-rw---- 0 29 /dev/spidev1.0" "/dev/spidev1.0 (owner root, group audio, over a later rule's spi)"
expect status 1 "spifeed exit status, run by a member of audio"
expect_stderr
expect freed "override= driver= node=" "spi1.0 freed from spidev"
expect retriggered "spidev crw-rw---- 0 29 /dev/spidev1.0" "bound again by udevadm trigger"

echo "--- the alias moved: bus 1 is the controller wired to qemu's SPI flash"
console=$(tr -d '\r' < "$work/console-alias.log")
if [ "$status_alias" -eq 0 ] && grep -qx 'board: end' <<< "$console"; then
  pass "the renumbered board ran to its end"
else
  fail "qemu (renumbered board) ended with status $status_alias (124: timed out) before the guest's end"
fi
expect buses "spi1=2008000.spi" "buses by the moved alias"
expect device "OF_COMPATIBLE_0=spifeed,spi-client" "spi1.0 from the overlays"
expect driver spidev "spi1.0 bound to"
expect node "crw-rw---- 0 29 /dev/spidev1.0" "/dev/spidev1.0 (owner root, group audio)"
expect status 1 "spifeed exit status"
expect_stderr
# The flash model sees each of spifeed's tries for the ready marker as one selected command byte
# 0x00: all 513 of them, and nothing else on that bus before or after.
commands=$(grep -c 'm25p80_command_decoded.*new command:0x0$' "$work/flash-trace.log" || true)
others=$(grep 'm25p80_command_decoded' "$work/flash-trace.log" | grep -vc 'new command:0x0$' || true)
if [ "$commands" = 513 ] && [ "$others" = 0 ]; then
  pass "spifeed reached the flash on bus 1: $commands one-byte commands 0x00 (qemu trace)"
else
  fail "the flash received $commands commands 0x00 and $others others, expected 513 and 0"
fi

if [ "$failures" -ne 0 ]; then
  echo "--- console"
  cat "$work/console.log"
  echo "--- console of the renumbered board"
  cat "$work/console-alias.log"
fi
echo "=== time per part"
printf '%s\n' "${timings[@]}"
echo "board-emu: $((SECONDS - start)) s in all"
if [ "$failures" -eq 0 ]; then
  echo "board: 1 passed, 0 failed"
else
  echo "board: 0 passed, 1 failed ($failures checks)"
  exit 1
fi
