#!/bin/bash
# Builds the Debian package from a configured and built tree and checks what a user's dpkg will
# see: control fields, file list, and that the binary is the target's, stripped and linked
# against the C library alone.
#   check-deb.sh CPACK BUILD_DIR ARCH VERSION MANPAGE
set -uo pipefail

if [ $# -ne 5 ]; then
  echo "usage: $0 CPACK BUILD_DIR ARCH VERSION MANPAGE" >&2
  exit 2
fi
cpack=$1 build=$2 arch=$3 version=$4 manpage=$5

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

# The binary's ELF machine and ABI as readelf names them, per Debian architecture.
case $arch in
  amd64) machine='Advanced Micro Devices X86-64' class=ELF64 abi='' ;;
  armhf) machine='ARM' class=ELF32 abi='hard-float ABI' ;;
  arm64) machine='AArch64' class=ELF64 abi='' ;;
  *) echo "no ELF machine known for architecture $arch" >&2; exit 2 ;;
esac

# A package directory of its own, so other tests and earlier runs leave nothing in it.
out=$build/package-check
rm -rf "$out"
mkdir -p "$out"
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out" > "$out/cpack.log" 2>&1; then
  cat "$out/cpack.log"
  echo "FAIL: cpack did not build the package"
  exit 1
fi
deb=$out/spifeed_${version}_${arch}.deb
if [ ! -f "$deb" ]; then
  ls -l "$out"
  echo "FAIL: no $(basename "$deb")"
  exit 1
fi
pass "built $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
expect_field() {
  local name=$1 want=$2 got
  got=$(field "$name")
  if [ "$got" = "$want" ]; then pass "$name: $got"; else fail "$name is '$got', expected '$want'"; fi
}
expect_field Package spifeed
expect_field Version "$version"
expect_field Architecture "$arch"

depends=$(field Depends)
if [[ $depends =~ ^libc6\ \(\>=\ [0-9]+(\.[0-9]+)+\)$ ]]; then
  pass "Depends: $depends"
else
  fail "Depends is '$depends', expected the C library alone: libc6 (>= VERSION)"
fi

description=$(field Description)
summary=$(head -n 1 <<< "$description")
body_lines=$(tail -n +2 <<< "$description" | grep -c .)
if [ -n "$summary" ] && [ "$body_lines" -ge 2 ]; then
  pass "Description: $summary (+$body_lines lines)"
else
  fail "Description needs a summary line and a long description, got: $description"
fi
for name in Maintainer Section Installed-Size; do
  if [ -n "$(field "$name")" ]; then pass "$name: $(field "$name")"; else fail "no $name field"; fi
done

# Exactly the tool, its compressed manual, the udev rule and the overlay source, with the usual
# modes; directories aside.
listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | LC_ALL=C sort -k 3)
want_listing='-rwxr-xr-x root/root ./usr/bin/spifeed
-rw-r--r-- root/root ./usr/lib/udev/rules.d/60-spifeed.rules
-rw-r--r-- root/root ./usr/share/man/man1/spifeed.1.gz
-rw-r--r-- root/root ./usr/share/spifeed/spifeed-overlay.dts'
if [ "$listing" = "$want_listing" ]; then
  pass "contents: $(awk '{ print substr($3, 3) }' <<< "$listing" | tr '\n' ' ')"
else
  fail "contents differ; got:"$'\n'"$listing"$'\n'"expected:"$'\n'"$want_listing"
fi

tree=$out/tree
dpkg-deb -x "$deb" "$tree"
bin=$tree/usr/bin/spifeed
if [ -f "$bin" ]; then
  header=$(readelf -h "$bin")
  if grep -q "Class: *$class" <<< "$header" && grep -q "Machine: *$machine\$" <<< "$header" \
      && { [ -z "$abi" ] || grep -q "Flags:.*$abi" <<< "$header"; }; then
    pass "binary: $class $machine${abi:+ $abi}"
  else
    fail "binary is not $class $machine${abi:+ $abi}:"$'\n'"$(grep -E 'Class|Machine|Flags' <<< "$header")"
  fi
  needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  if [ "$needed" = "libc.so.6 " ]; then pass "NEEDED: $needed"; else fail "NEEDED is '$needed', expected libc.so.6 alone"; fi
  # The Depends version must cover the newest C library symbol version the binary needs.
  needs=$(readelf -V --wide "$bin" | awk '
    /File:/ { for (i = 1; i < NF; i++) if ($i == "File:") lib = $(i + 1) }
    lib == "libc.so.6" && $2 == "Name:" && $3 ~ /^GLIBC_[0-9.]+$/ { sub("GLIBC_", "", $3); print $3 }' | sort -V | tail -n 1)
  depends_version=$(sed -n 's/^libc6 (>= \(.*\))$/\1/p' <<< "$depends")
  if [ -n "$needs" ] && [ -n "$depends_version" ] && dpkg --compare-versions "$depends_version" ge "$needs"; then
    pass "libc6 (>= $depends_version) covers GLIBC_$needs, the newest symbol version the binary needs"
  else
    fail "Depends '$depends' does not cover GLIBC_${needs:-?}, the newest symbol version the binary needs"
  fi
  if readelf -S "$bin" | grep -q '\.symtab'; then fail "binary is not stripped"; else pass "binary stripped ($(stat -c %s "$bin") bytes)"; fi
else
  fail "no usr/bin/spifeed in the package"
fi

page=$tree/usr/share/man/man1/spifeed.1.gz
if [ -f "$page" ] && gzip -dc "$page" | cmp -s - "$manpage"; then
  pass "manual page is docs/spifeed.1, compressed"
else
  fail "usr/share/man/man1/spifeed.1.gz is missing or is not docs/spifeed.1"
fi

# The board's files as they are in the source tree, next to the manual's docs/.
board=$(dirname "$manpage")/../board
for file in usr/lib/udev/rules.d/60-spifeed.rules usr/share/spifeed/spifeed-overlay.dts; do
  if [ -f "$tree/$file" ] && cmp -s "$tree/$file" "$board/$(basename "$file")"; then
    pass "$file is board/$(basename "$file")"
  else
    fail "$file is missing or is not board/$(basename "$file")"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed for $(basename "$deb")"
  exit 1
fi
echo "all checks passed for $(basename "$deb")"
