#!/bin/bash
# Builds the two Debian packages from a configured and built tree and checks what a user's dpkg
# will see: control fields (Multi-Arch, dependencies, the descriptions as written), file lists,
# that the programs are the target's, stripped, hardened and linked against the C library alone
# (the tool and its wiring check), the ALSA plugin likewise with alsa-lib, and the manuals, ALSA
# device, overlays, copyright files and changelogs.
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
# On ARM the stack protector's canary is in the C library's dynamic loader, which is then
# needed by name as well.
# The multiarch triplet names the folder where alsa-lib looks for its plugins.
case $arch in
  amd64) machine='Advanced Micro Devices X86-64' class=ELF64 abi='' loader='' triplet=x86_64-linux-gnu ;;
  armhf) machine='ARM' class=ELF32 abi='hard-float ABI' loader=ld-linux-armhf.so.3 triplet=arm-linux-gnueabihf ;;
  arm64) machine='AArch64' class=ELF64 abi='' loader=ld-linux-aarch64.so.1 triplet=aarch64-linux-gnu ;;
  *) echo "no ELF machine known for architecture $arch" >&2; exit 2 ;;
esac

source_dir=$(cd "$(dirname "$manpage")/.." && pwd)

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
plugin_deb=$out/libasound2-plugin-spifeed_${version}_${arch}.deb
for package in "$deb" "$plugin_deb"; do
  if [ ! -f "$package" ]; then
    ls -l "$out"
    echo "FAIL: no $(basename "$package")"
    exit 1
  fi
  pass "built $(basename "$package")"
done
# CPack reads the descriptions from the configuration it writes: a warning there mangles them.
if grep -q 'Warning' "$out/cpack.log"; then
  fail "cpack warned:"$'\n'"$(cat "$out/cpack.log")"
else
  pass "cpack: no warnings"
fi

field() { dpkg-deb -f "$1" "$2"; }
expect_field() {
  local package=$1 name=$2 want=$3 got
  got=$(field "$package" "$name")
  if [ "$got" = "$want" ]; then pass "$(basename "$package") $name: ${got:-(none)}"; else fail "$(basename "$package") $name is '$got', expected '$want'"; fi
}
version_re=' \(>= [0-9]+(\.[0-9]+)+\)'
# Package, fields, Depends as a pattern, then the description's summary line.
while IFS='|' read -r package name multiarch recommends depends_re summary; do
  expect_field "$package" Package "$name"
  expect_field "$package" Version "$version"
  expect_field "$package" Architecture "$arch"
  expect_field "$package" Source spifeed
  expect_field "$package" Section sound
  expect_field "$package" Multi-Arch "$multiarch"
  expect_field "$package" Recommends "$recommends"
  got=$(field "$package" Depends)
  if [[ $got =~ ^${depends_re}$ ]]; then pass "$name Depends: $got"; else fail "$name Depends is '$got', expected ${depends_re//\\/}"; fi
  # The text as written in cmake/Packaging.cmake, whole: CPack passes it through a generated
  # configuration, which once turned its quotes into list separators.
  description=$(field "$package" Description)
  written=$(awk -v s="$summary" '
    index($0, "_DESCRIPTION [=[") { sub(/.*\[=\[/, ""); on = ($0 == s); if (on) print; next }
    on && /\]=\]\)$/ { sub(/\]=\]\)$/, ""); print " " $0; on = 0; next }
    on { print " " $0 }' "$source_dir/cmake/Packaging.cmake")
  if [ -n "$written" ] && [ "$description" = "$written" ]; then
    pass "$name Description: as written, $summary (+$(($(grep -c . <<< "$description") - 1)) lines)"
  else
    fail "$name Description is not the one in cmake/Packaging.cmake:"$'\n'"$description"
  fi
  for f in Maintainer Installed-Size; do
    if [ -n "$(field "$package" "$f")" ]; then pass "$name $f: $(field "$package" "$f")"; else fail "$name: no $f field"; fi
  done
done <<EOF_FIELDS
$deb|spifeed|no|libasound2-plugin-spifeed (= $version)|libc6$version_re|stream sound data from standard input to an SPI client device
$plugin_deb|libasound2-plugin-spifeed|same||libasound2$version_re,\ libc6$version_re|ALSA playback device for the spifeed SPI client
EOF_FIELDS
depends=$(field "$deb" Depends)

# Exactly these files, with the usual modes; directories aside.
plugin_path=usr/lib/$triplet/alsa-lib/libasound_module_pcm_spifeed.so
ctl_path=usr/lib/$triplet/alsa-lib/libasound_module_ctl_spifeed.so
listing() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $1, $2, $6, $7, $8 }' | sed 's/ *$//' | LC_ALL=C sort -k3; }
expect_listing() {
  local package=$1 got want
  got=$(listing "$package")
  want=$(LC_ALL=C sort -k3)
  if [ "$got" = "$want" ]; then
    pass "$(basename "$package") contents: $(awk '{ print $3 }' <<< "$got" | tr '\n' ' ')"
  else
    fail "$(basename "$package") contents differ; got:"$'\n'"$got"$'\n'"expected:"$'\n'"$want"
  fi
}
expect_listing "$deb" <<EOF_LISTING
-rwxr-xr-x root/root ./usr/bin/spifeed
-rwxr-xr-x root/root ./usr/bin/spifeed-check
-rw-r--r-- root/root ./usr/lib/udev/rules.d/60-spifeed.rules
-rw-r--r-- root/root ./usr/share/doc/spifeed/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/spifeed/copyright
-rw-r--r-- root/root ./usr/share/man/man1/spifeed-check.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/spifeed.1.gz
-rw-r--r-- root/root ./usr/share/spifeed/spifeed-overlay.dts
-rw-r--r-- root/root ./usr/share/spifeed/spifeed-rpi-overlay.dts
-rw-r--r-- root/root ./usr/share/spifeed/spifeed-bbb-overlay.dts
-rw-r--r-- root/root ./usr/share/spifeed/spifeed.dtbo
-rw-r--r-- root/root ./usr/share/spifeed/spifeed-rpi.dtbo
-rw-r--r-- root/root ./usr/share/spifeed/spifeed-bbb.dtbo
EOF_LISTING
expect_listing "$plugin_deb" <<EOF_LISTING
lrwxrwxrwx root/root ./etc/alsa/conf.d/60-spifeed.conf -> /usr/share/alsa/alsa.conf.d/60-spifeed.conf
-rw-r--r-- root/root ./$plugin_path
-rw-r--r-- root/root ./$ctl_path
-rw-r--r-- root/root ./usr/share/alsa/alsa.conf.d/60-spifeed.conf
-rw-r--r-- root/root ./usr/share/doc/libasound2-plugin-spifeed/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/libasound2-plugin-spifeed/copyright
-rw-r--r-- root/root ./usr/share/man/man7/spifeed-alsa.7.gz
EOF_LISTING

tree=$out/tree
dpkg-deb -x "$deb" "$tree"
dpkg-deb -x "$plugin_deb" "$tree"
# The tool and its wiring check, each as a user's dpkg installs it.
for program in spifeed spifeed-check; do
  bin=$tree/usr/bin/$program
  if [ -f "$bin" ]; then
    header=$(readelf -h "$bin")
    if grep -q "Class: *$class" <<< "$header" && grep -q "Machine: *$machine\$" <<< "$header" \
        && { [ -z "$abi" ] || grep -q "Flags:.*$abi" <<< "$header"; }; then
      pass "$program: $class $machine${abi:+ $abi}"
    else
      fail "$program is not $class $machine${abi:+ $abi}:"$'\n'"$(grep -E 'Class|Machine|Flags' <<< "$header")"
    fi
    needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    if [ "$needed" = "libc.so.6 ${loader:+$loader }" ]; then
      pass "$program NEEDED: $needed"
    else
      fail "$program NEEDED is '$needed', expected the C library alone: libc.so.6 ${loader:+$loader }"
    fi
    # Hardened as Debian builds: position-independent, relocations read-only after they are all
    # resolved at load time, a stack canary. (Fortified calls show only where a call's buffer
    # size is known when compiling, which none of the tool's is; the flag is checked where the
    # tool is compiled.)
    # Whole outputs first: with pipefail, grep -q quitting early would fail readelf's pipe.
    dynamic=$(readelf -d "$bin")
    segments=$(readelf -lW "$bin")
    dynsyms=$(readelf -W --dyn-syms "$bin")
    sections=$(readelf -S "$bin")
    if grep -q 'Type: *DYN' <<< "$header" && grep -q 'FLAGS_1).*PIE' <<< "$dynamic"; then pass "$program hardening: PIE"; else fail "$program is not a position-independent executable"; fi
    if grep -q GNU_RELRO <<< "$segments"; then pass "$program hardening: RELRO"; else fail "$program: no RELRO segment"; fi
    if grep -Eq '\(FLAGS\).*BIND_NOW|FLAGS_1\).* NOW' <<< "$dynamic"; then pass "$program hardening: BIND_NOW"; else fail "$program: relocations are not bound at load time (BIND_NOW)"; fi
    if grep -q ' __stack_chk_fail@' <<< "$dynsyms"; then pass "$program hardening: stack protector"; else fail "$program: no stack protector (__stack_chk_fail)"; fi
    # The Depends version must cover the newest C library symbol version the binary needs.
    needs=$(readelf -V --wide "$bin" | awk '
      /File:/ { for (i = 1; i < NF; i++) if ($i == "File:") lib = $(i + 1) }
      lib == "libc.so.6" && $2 == "Name:" && $3 ~ /^GLIBC_[0-9.]+$/ { sub("GLIBC_", "", $3); print $3 }' | sort -V | tail -n 1)
    depends_version=$(sed -n 's/\(^\|.* \)libc6 (>= \([^)]*\)).*/\2/p' <<< "$depends")
    if [ -n "$needs" ] && [ -n "$depends_version" ] && dpkg --compare-versions "$depends_version" ge "$needs"; then
      pass "libc6 (>= $depends_version) covers GLIBC_$needs, the newest symbol version $program needs"
    else
      fail "Depends '$depends' does not cover GLIBC_${needs:-?}, the newest symbol version $program needs"
    fi
    if grep -q '\.symtab' <<< "$sections"; then fail "$program is not stripped"; else pass "$program stripped ($(stat -c %s "$bin") bytes)"; fi
  else
    fail "no usr/bin/$program in the package"
  fi
done

# The ALSA plugins (the PCM and the mixer): the target's, stripped, hardened, needing alsa-lib
# and the C library alone, and showing alsa-lib nothing but their entry points.
while IFS='|' read -r what path entry; do
  plugin=$tree/$path
  if [ -f "$plugin" ]; then
    header=$(readelf -h "$plugin")
    dynamic=$(readelf -d "$plugin")
    needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<< "$dynamic" | tr '\n' ' ')
    exported=$(readelf -W --dyn-syms "$plugin" | awk '$7 != "UND" && $5 == "GLOBAL" { print $8 }' | sort | tr '\n' ' ')
    if grep -q "Class: *$class" <<< "$header" && grep -q "Machine: *$machine\$" <<< "$header"; then pass "$what plugin: $class $machine"; else fail "the plugin is not $class $machine"; fi
    if [ "$needed" = "libasound.so.2 libc.so.6 ${loader:+$loader }" ] || [ "$needed" = "libasound.so.2 libc.so.6 " ]; then
      pass "plugin NEEDED: $needed"
    else
      fail "plugin NEEDED is '$needed', expected alsa-lib and the C library alone"
    fi
    if [ "$exported" = "$entry" ]; then pass "plugin exports: $exported"; else fail "plugin exports '$exported', expected alsa-lib's entry point alone"; fi
    # Whole outputs first: with pipefail, grep -q quitting early would fail readelf's pipe.
    segments=$(readelf -lW "$plugin")
    symbols=$(readelf -W --dyn-syms "$plugin")
    if grep -q GNU_RELRO <<< "$segments" && grep -Eq '\(FLAGS\).*BIND_NOW|FLAGS_1\).* NOW' <<< "$dynamic"; then pass "plugin hardening: RELRO, BIND_NOW"; else fail "plugin lacks RELRO or BIND_NOW"; fi
    if grep -q ' __stack_chk_fail@' <<< "$symbols"; then pass "plugin hardening: stack protector"; else fail "plugin has no stack protector"; fi
    sections=$(readelf -S "$plugin")
    if grep -q '\.symtab' <<< "$sections"; then fail "plugin is not stripped"; else pass "plugin stripped ($(stat -c %s "$plugin") bytes)"; fi
  else
    fail "no $path in the package"
  fi
done <<EOF_PLUGINS
pcm|$plugin_path|__snd_pcm_spifeed_open_dlsym_pcm_001 _snd_pcm_spifeed_open 
ctl|$ctl_path|__snd_ctl_spifeed_open_dlsym_control_001 _snd_ctl_spifeed_open 
EOF_PLUGINS

# The manuals of both packages (the plugin's: spifeed-alsa.7), each its source in docs/.
for page in spifeed.1 spifeed-check.1 spifeed-alsa.7; do
  installed=usr/share/man/man${page##*.}/$page.gz
  if [ -f "$tree/$installed" ] && gzip -dc "$tree/$installed" | cmp -s - "$(dirname "$manpage")/$page"; then
    pass "manual page is docs/$page, compressed"
  else
    fail "$installed is missing or is not docs/$page"
  fi
done

# The tool's and the plugin's sources are compiled fortified (where optimised: not in a Debug build) and with
# the stack protector, as the build's compile commands show.
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
want_flags=(-fstack-protector-strong)
[ "$build_type" = Debug ] || want_flags+=(-D_FORTIFY_SOURCE=2)
sources=$(cd "$(dirname "$manpage")/.." && pwd)
commands=$(grep -E "\"command\":.* -c $sources/(src|alsa)/([a-z]+/)?[A-Za-z0-9_]*\\.cpp" "$build/compile_commands.json")
missing=()
for flag in "${want_flags[@]}"; do
  if [ -z "$commands" ] || grep -vq -- " $flag " <<< "$commands"; then missing+=("$flag"); fi
done
if [ -n "$commands" ] && [ ${#missing[@]} -eq 0 ]; then
  pass "hardening: the tool's and the plugin's $(grep -c . <<< "$commands") compiles have ${want_flags[*]}"
else
  fail "the tool's and the plugin's sources are not all compiled with ${missing[*]} (build type ${build_type:-none})"
fi

conf=$tree/usr/share/alsa/alsa.conf.d/60-spifeed.conf
if [ -f "$conf" ] && cmp -s "$conf" "$source_dir/packaging/60-spifeed.conf" \
    && grep -q 'type spifeed' "$conf"; then
  pass "ALSA device: packaging/60-spifeed.conf, on the PCM type spifeed"
else
  fail "usr/share/alsa/alsa.conf.d/60-spifeed.conf is missing, differs from packaging/60-spifeed.conf, or does not use the PCM type spifeed"
fi

for doc in "$tree"/usr/share/doc/{spifeed,libasound2-plugin-spifeed}; do
  name=${doc#"$tree"/}
  if [ -f "$doc/copyright" ] && head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
      && grep -qx 'License: Expat' "$doc/copyright"; then
    pass "$name/copyright: machine-readable, Expat"
  else
    fail "$name/copyright is missing or is not a machine-readable Expat copyright file"
  fi
  # gzip -n: no file name (flag 0x08) and no time stamp (bytes 4 to 7) in the header.
  changelog=$doc/changelog.gz
  gzip_header=$(head -c 8 "$changelog" 2>/dev/null | od -An -tx1 | tr -d ' \n')
  if [ -f "$changelog" ] && gzip -dc "$changelog" | cmp -s - "$source_dir/packaging/changelog" \
      && [ "${gzip_header:6:2}" = 00 ] && [ "${gzip_header:8:8}" = 00000000 ]; then
    pass "$name/changelog.gz is packaging/changelog, compressed without name or time stamp"
  else
    fail "$name/changelog.gz is missing, is not packaging/changelog, or has a name or time stamp in its header ($gzip_header)"
  fi
done

# The board's files as they are in the source tree, next to the manual's docs/; the overlays
# also compiled, each the tree its source compiles to.
board=$(dirname "$manpage")/../board
for file in usr/lib/udev/rules.d/60-spifeed.rules usr/share/spifeed/spifeed-overlay.dts \
    usr/share/spifeed/spifeed-rpi-overlay.dts usr/share/spifeed/spifeed-bbb-overlay.dts; do
  if [ -f "$tree/$file" ] && cmp -s "$tree/$file" "$board/$(basename "$file")"; then
    pass "$file is board/$(basename "$file")"
  else
    fail "$file is missing or is not board/$(basename "$file")"
  fi
done
for name in spifeed spifeed-rpi spifeed-bbb; do
  dtbo=$tree/usr/share/spifeed/$name.dtbo
  if command -v dtc > /dev/null; then
    if [ -f "$dtbo" ] && dtc -@ -I dts -O dtb -o "$out/$name.dtbo" "$board/$name-overlay.dts" 2> /dev/null \
        && cmp -s "$dtbo" "$out/$name.dtbo"; then
      pass "usr/share/spifeed/$name.dtbo is board/$name-overlay.dts, compiled with dtc -@"
    else
      fail "usr/share/spifeed/$name.dtbo is missing or is not board/$name-overlay.dts compiled"
    fi
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed for $(basename "$deb") and $(basename "$plugin_deb")"
  exit 1
fi
echo "all checks passed for $(basename "$deb") and $(basename "$plugin_deb")"
