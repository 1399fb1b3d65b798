#!/bin/bash
# Installs a built tree twice, as a user would, and checks what lands under the prefix:
# a plain install is the tool and its wiring check, their manuals, the ALSA device, its
# manual and its plugin, the copyright file and the changelog (once for each package), and the board's files
# (the overlays compiled too, where the build had dtc); the bench comes with
# --component bench, and the installed launcher finds its installed library and runs the
# installed tool.
#   check-install.sh BUILD_DIR BINDIR LIBDIR MANDIR DATADIR DOCDIR PLUGINDIR [EMULATOR...]
# The directories are relative to the prefix (PLUGINDIR "-" for a build without the ALSA
# plugin); EMULATOR runs target programs.
set -uo pipefail

if [ $# -lt 7 ]; then
  echo "usage: $0 BUILD_DIR BINDIR LIBDIR MANDIR DATADIR DOCDIR PLUGINDIR [EMULATOR...]" >&2
  exit 2
fi
build=$1 bindir=$2 libdir=$3 mandir=$4 datadir=$5 docdir=$6 plugindir=$7
shift 7
plugin=()
[ "$plugindir" = - ] || plugin=("$plugindir/libasound_module_pcm_spifeed.so" "$plugindir/libasound_module_ctl_spifeed.so")
emulator=("$@")

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

# Files and links under a prefix, one relative path a line, sorted.
listing() { (cd "$1" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort); }

root=$build/install-check
rm -rf "$root"

tool=$root/tool
if cmake --install "$build" --prefix "$tool" > "$root.tool.log" 2>&1; then
  got=$(listing "$tool")
  overlays=()
  for name in spifeed spifeed-rpi spifeed-bbb; do
    overlays+=("$datadir/spifeed/$name-overlay.dts")
    [ ! -f "$build/overlays/$name.dtbo" ] || overlays+=("$datadir/spifeed/$name.dtbo")
  done
  want=$(printf '%s\n' "$bindir/spifeed" "$bindir/spifeed-check" "$mandir/man1/spifeed.1" "$mandir/man1/spifeed-check.1" "$mandir/man7/spifeed-alsa.7" \
           "$datadir/alsa/alsa.conf.d/60-spifeed.conf" \
           "$docdir/copyright" "$docdir/changelog" "$datadir/doc/libasound2-plugin-spifeed/copyright" \
           "$datadir/doc/libasound2-plugin-spifeed/changelog" lib/udev/rules.d/60-spifeed.rules \
           "${overlays[@]}" "${plugin[@]}" | LC_ALL=C sort)
  if [ "$got" = "$want" ]; then pass "cmake --install: $(tr '\n' ' ' <<< "$got")"; else fail "cmake --install put:"$'\n'"$got"$'\n'"expected:"$'\n'"$want"; fi
else
  cat "$root.tool.log"
  fail "cmake --install failed"
fi

bench=$root/bench
if cmake --install "$build" --prefix "$bench" --component bench > "$root.bench.log" 2>&1; then
  got=$(listing "$bench")
  want=$(printf '%s\n' "$bindir/spisim" "$libdir/spisim/libspisim.so" | LC_ALL=C sort)
  if [ "$got" = "$want" ]; then pass "--component bench: $(tr '\n' ' ' <<< "$got")"; else fail "--component bench put:"$'\n'"$got"$'\n'"expected:"$'\n'"$want"; fi
else
  cat "$root.bench.log"
  fail "cmake --install --component bench failed"
fi

# The installed launcher, away from the build tree, runs the installed tool on an empty input:
# that needs it to find its library in the installed layout.
if [ -x "$bench/$bindir/spisim" ] && [ -x "$tool/$bindir/spifeed" ]; then
  emulator_option=()
  if [ ${#emulator[@]} -gt 0 ]; then
    emulator_option=(--emulator "${emulator[*]}")
  fi
  stats=$root/stats
  if "${emulator[@]}" "$bench/$bindir/spisim" "${emulator_option[@]}" --instant -q --stats "$stats" \
       -- "$tool/$bindir/spifeed" < /dev/null > "$root.run.log" 2>&1 \
     && grep -q '^resets=1$' "$stats"; then
    pass "installed spisim runs the installed spifeed"
  else
    cat "$root.run.log"
    fail "installed spisim did not run the installed spifeed"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all install checks passed"
