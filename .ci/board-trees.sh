#!/usr/bin/env bash
# The board's overlays against real boards' device trees, as Debian's kernel packages ship them,
# each on every tree of its board family: the Raspberry Pi overlay (board/spifeed-rpi-overlay.dts)
# on every Pi tree of the arm64 kernel package (and the older Pis' of the armhf one), the
# BeagleBone Black overlay (board/spifeed-bbb-overlay.dts) on the Black's trees of the armhf one,
# and the overlay for any board (board/spifeed-overlay.dts) on the SABRE Lite's trees there.
# Each overlay must compile with dtc without a single warning, name in its root compatible a
# family that each of its trees declares (as the Pi's firmware reads it, for the Pi), and apply
# with fdtoverlay, and the merged tree must carry the client where bus 1 is: under the
# controller that the aliases node calls spi1, which on the Pi must be the main controller
# (GPIO 8-11), with the pins its overlay sets. The pins' names come from the trees' own
# gpio-line-names. (The SABRE Lite's tree is also booted, by .ci/board-emu.sh.)
#   .ci/board-trees.sh     installs dtc where missing, fetches the two kernel packages, checks
# Packages are only downloaded, into ${SPIFEED_GUEST_CACHE:-/var/cache/spifeed-guest}
# (tests/kernel/guest.sh), never installed; only their .dtb files are unpacked, once. Work files
# go to build/board-trees/.
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/common.sh
. tests/kernel/guest.sh

start=$SECONDS
work=build/board-trees

timed "board-trees install" install_packages device-tree-compiler
timed "board-trees fetch arm64" guest_fetch arm64 linux-image-arm64
timed "board-trees fetch armhf" guest_fetch armhf linux-image-armmp

# The device trees of a fetched kernel package, unpacked once beside it (the rest of the package
# is not needed here); prints the folder that holds them.
dtbs() {
  local deb tree
  deb=$(guest_deb "$1" "$2") || return 1
  tree=${deb%.deb}.dtbs
  # Marked unpacked only once tar is through (errexit does not reach into $(...)).
  if [ ! -f "$tree/.unpacked" ]; then
    rm -rf "$tree"
    mkdir -p "$tree"
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$tree" --wildcards '*.dtb' || return 1
    touch "$tree/.unpacked"
  fi
  echo "$tree"/usr/lib/linux-image-*
}
pi_trees=$(dtbs arm64 linux-image-arm64)/broadcom
arm_trees=$(dtbs armhf linux-image-armmp)

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

rm -rf "$work"
mkdir -p "$work"

# compile NAME SOURCE: the overlay compiles without a single warning into $work/NAME.dtbo.
compile() {
  if dtc -@ -I dts -O dtb -o "$work/$1.dtbo" "$2" 2> "$work/$1.dtc.log" && [ ! -s "$work/$1.dtc.log" ]; then
    pass "dtc -@: $2 compiles without warnings"
  else
    cat "$work/$1.dtc.log"
    fail "dtc: $2 does not compile cleanly"
  fi
}
# The value of a property, or its error ("FDT_ERR_NOTFOUND"), on one line.
prop() { { fdtget "$@" 2>&1 || true; } | tr '\n' ' ' | sed 's/ $//'; }
# in_family DTBO DTB [SOC...]: the overlay's root compatible, or one of the SoCs its loader
# takes it for, is among those the tree's root declares (the boot firmware loads an overlay
# only onto such a tree); sets fam to the overlay's, or fails.
in_family() {
  local dtbo=$1 dtb=$2 tree_compatible
  shift 2
  fam=$(prop "$dtbo" / compatible)
  tree_compatible=$(prop "$dtb" / compatible | tr ' ' '\n')
  for c in "$fam" "$@"; do
    if [ -n "$c" ] && grep -qxF -- "$c" <<< "$tree_compatible"; then
      return 0
    fi
  done
  fail "$(basename "$dtb" .dtb): the overlay's root compatible '$fam' is not among the tree's ($(prop "$dtb" / compatible))"
  return 1
}
# The names the tree gives GPIO lines FIRST..LAST of a controller, as "N=NAME" with spaces.
line_names() {
  local dtb=$1 node=$2 first=$3 last=$4
  { fdtget -t bx "$dtb" "$node" gpio-line-names || true; } | tr ' ' '\n' | sed 's/^/\\x/' | tr -d '\n' |
    xargs -0 printf '%b' | tr '\0' '\n' | sed -n "$((first + 1)),$((last + 1))p" |
    awk -v n="$first" '{ printf "%s%d=%s", (NR > 1 ? " " : ""), n + NR - 1, $0 }'
}

echo "--- Raspberry Pi: the main controller as bus 1"
compile rpi board/spifeed-rpi-overlay.dts
main=/soc/spi@7e204000
aux=/soc/spi@7e215080
gpio=/soc/gpio@7e200000
trees=0
# The arm64 package's Pi trees, and the armhf package's for the boards the arm64 one has no tree
# for (the Pi Zero, 1 and 2).
for dtb in "$pi_trees"/bcm2*-rpi-*.dtb "$arm_trees"/bcm2835-rpi-*.dtb "$arm_trees"/bcm2836-rpi-*.dtb; do
  [ -f "$dtb" ] || continue
  name=$(basename "$dtb" .dtb)
  trees=$((trees + 1))
  # The tree as shipped: the two controllers where the overlay expects them.
  got="main=$(prop "$dtb" "$main" compatible) aux=$(prop "$dtb" "$aux" compatible)"
  if [ "$got" != "main=brcm,bcm2835-spi aux=brcm,bcm2835-aux-spi" ]; then
    fail "$name: the controllers are not where the overlay expects them: $got"
    continue
  fi
  # The Pi's firmware takes the overlays' brcm,bcm2835 for every Pi's SoC.
  in_family "$work/rpi.dtbo" "$dtb" brcm,bcm2836 brcm,bcm2837 brcm,bcm2711 || continue
  if ! fdtoverlay -i "$dtb" -o "$work/$name-spifeed.dtb" "$work/rpi.dtbo"; then
    fail "$name: fdtoverlay could not apply board/spifeed-rpi-overlay.dts"
    continue
  fi
  merged=$work/$name-spifeed.dtb
  client=$(prop "$merged" /aliases spi1)/spidev@0
  got="spi1=$(prop "$merged" /aliases spi1) spi0=$(prop "$merged" /aliases spi0)"
  for p in compatible reg spi-max-frequency spi-cpol spi-cpha; do
    got+=" $p=$(prop "$merged" "$client" "$p")"
  done
  got+=" status=$(prop "$merged" "$main" status)"
  # The controller's pins are the overlay's group: GPIO 8-11 in their SPI function (ALT0 = 4).
  pins=$(prop "$merged" "$main" pinctrl-0)
  got+=" pins=$(prop "$merged" "$gpio/spifeed-spi0-pins" brcm,pins)"
  got+=" function=$(prop "$merged" "$gpio/spifeed-spi0-pins" brcm,function)"
  want="spi1=$main spi0=$aux compatible=spifeed,spi-client reg=0 spi-max-frequency=1000000"
  want+=" spi-cpol= spi-cpha= status=okay pins=8 9 10 11 function=4"
  if [ "$got" = "$want" ] && [ "$pins" = "$(prop "$merged" "$gpio/spifeed-spi0-pins" phandle)" ]; then
    pass "$name: client at $main/spidev@0 (alias spi1), mode 3, 1 MHz, GPIO 8-11 in ALT0, family $fam"
  else
    fail "$name: the merged tree is not as expected:"$'\n'"  got  $got (pinctrl-0 $pins)"$'\n'"  want $want"
  fi
done
if [ "$trees" -eq 0 ]; then
  fail "no Raspberry Pi trees in $pi_trees"
fi
# What the Pi 4's own tree calls GPIO 8-11: the main controller's lines.
names=$(line_names "$pi_trees/bcm2711-rpi-4-b.dtb" "$gpio" 8 11)
if [ "$names" = "8=SPI_CE0_N 9=SPI_MISO 10=SPI_MOSI 11=SPI_SCLK" ]; then
  pass "bcm2711-rpi-4-b names its GPIO lines $names"
else
  fail "bcm2711-rpi-4-b names GPIO 8-11 '$names'"
fi

echo "--- BeagleBone Black: McSPI1 as bus 1, on P9_28-P9_31, HDMI audio off"
compile bbb board/spifeed-bbb-overlay.dts
mcspi1=/ocp/interconnect@48000000/segment@100000/target-module@a0000/spi@0
pinmux=/ocp/interconnect@44c00000/segment@200000/target-module@10000/scm@0/pinmux@800
mcasp0=/ocp/interconnect@48000000/segment@0/target-module@38000/mcasp@0
# McSPI1's pins are lines 14-17 of the third GPIO bank (0x481ae000); the tree names them by
# header pin.
gpio3=/ocp/interconnect@48000000/segment@100000/target-module@ae000/gpio@0
trees=0
for dtb in "$arm_trees"/am335x-boneblack*.dtb; do
  [ -f "$dtb" ] || continue
  name=$(basename "$dtb" .dtb)
  trees=$((trees + 1))
  in_family "$work/bbb.dtbo" "$dtb" || continue
  if ! fdtoverlay -i "$dtb" -o "$work/$name-spifeed.dtb" "$work/bbb.dtbo"; then
    fail "$name: fdtoverlay could not apply board/spifeed-bbb-overlay.dts"
    continue
  fi
  merged=$work/$name-spifeed.dtb
  got="spi1=$(prop "$merged" /aliases spi1) controller=$(prop "$merged" "$mcspi1" compatible)"
  for p in compatible reg spi-max-frequency spi-cpol spi-cpha; do
    got+=" $p=$(prop "$merged" "$mcspi1/spifeed@0" "$p")"
  done
  got+=" status=$(prop "$merged" "$mcspi1" status)"
  # The pin group: offset, input/pull bits, mode 3 for each of the four pins, and the controller's
  # default pin state is that group.
  got+=" pins=$(prop "$merged" "$pinmux/spifeed-spi1-pins" pinctrl-single,pins)"
  pins=$(prop "$merged" "$mcspi1" pinctrl-0)
  got+=" mcasp0=$(prop "$merged" "$mcasp0" status) sound=$(prop "$merged" /sound status)"
  want="spi1=$mcspi1 controller=ti,omap4-mcspi compatible=spifeed,spi-client reg=0"
  want+=" spi-max-frequency=1000000 spi-cpol= spi-cpha= status=okay"
  want+=" pins=400 48 3 404 48 3 408 16 3 412 16 3 mcasp0=disabled sound=disabled"
  # Where the tree names its lines (the Black's does, the Black Wireless's not), they are the
  # pins the group sets.
  names=$(line_names "$dtb" "$gpio3" 14 17 2> /dev/null)
  if [ "$got" = "$want" ] && [ "$pins" = "$(prop "$merged" "$pinmux/spifeed-spi1-pins" phandle)" ] \
      && { [ -z "$names" ] || [ "$names" = "14=P9_31 [spi1_sclk] 15=P9_29 [spi1_d0] 16=P9_30 [spi1_d1] 17=P9_28 [spi1_cs0]" ]; }; then
    pass "$name: client under McSPI1 (alias spi1), pins ${names:-P9_28-P9_31} in mode 3, HDMI audio off, family $fam"
  else
    fail "$name: the merged tree is not as expected:"$'\n'"  got  $got (pinctrl-0 $pins; $names)"$'\n'"  want $want"
  fi
done
if [ "$trees" -eq 0 ]; then
  fail "no BeagleBone Black trees in $arm_trees"
fi

echo "--- i.MX6 SABRE Lite: the overlay for any board, on the controller its tree calls spi1"
compile spifeed board/spifeed-overlay.dts
trees=0
for dtb in "$arm_trees"/imx6*-sabrelite.dtb; do
  [ -f "$dtb" ] || continue
  name=$(basename "$dtb" .dtb)
  trees=$((trees + 1))
  if ! fdtoverlay -i "$dtb" -o "$work/$name-spifeed.dtb" "$work/spifeed.dtbo"; then
    fail "$name: fdtoverlay could not apply board/spifeed-overlay.dts"
    continue
  fi
  merged=$work/$name-spifeed.dtb
  bus=$(prop "$merged" /aliases spi1)
  got="controller=$(prop "$merged" "$bus" compatible | cut -d' ' -f1)"
  for p in compatible reg spi-max-frequency spi-cpol spi-cpha; do
    got+=" $p=$(prop "$merged" "$bus/spifeed@0" "$p")"
  done
  got+=" status=$(prop "$merged" "$bus" status)"
  want="controller=fsl,imx6q-ecspi compatible=spifeed,spi-client reg=0 spi-max-frequency=1000000"
  want+=" spi-cpol= spi-cpha= status=okay"
  if [ "$got" = "$want" ]; then
    pass "$name: client under $bus (alias spi1), mode 3, 1 MHz"
  else
    fail "$name: the merged tree is not as expected:"$'\n'"  got  $got"$'\n'"  want $want"
  fi
done
if [ "$trees" -eq 0 ]; then
  fail "no SABRE Lite trees in $arm_trees"
fi

echo "=== time per part"
printf '%s\n' "${timings[@]}"
echo "board-trees: $((SECONDS - start)) s in all"
if [ "$failures" -eq 0 ]; then
  echo "board-trees: 1 passed, 0 failed"
else
  echo "board-trees: 0 passed, 1 failed ($failures checks)"
  exit 1
fi
