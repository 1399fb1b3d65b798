#!/bin/bash
# Installs the ALSA plugin's packages of several architectures side by side into an empty root,
# with dpkg, as on a 64-bit board with a 32-bit player: each architecture's plugin must land in
# its own multiarch folder, and the files the packages share (the ALSA definition, its link, the
# copyright file and changelog) must be the same in all, which dpkg checks for Multi-Arch: same.
# alsa-lib itself is not installed there, so the packages' dependencies are not asked for.
#   check-multiarch.sh DEB DEB...
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 DEB DEB... (the plugin's packages of two or more architectures)" >&2
  exit 2
fi
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
native=$(dpkg --print-architecture)
for deb in "$@"; do
  arch=$(dpkg-deb -f "$deb" Architecture)
  [ "$arch" = "$native" ] || dpkg --root="$root" --add-architecture "$arch"
done
if dpkg --root="$root" --force-depends --install "$@" > "$root.log" 2>&1; then
  pass "dpkg --root installed $(for deb in "$@"; do basename "$deb"; done | tr '\n' ' ')"
else
  cat "$root.log"
  fail "dpkg could not install the packages side by side"
fi
rm -f "$root.log"
for deb in "$@"; do
  arch=$(dpkg-deb -f "$deb" Architecture)
  name=$(dpkg-deb -f "$deb" Package):$arch
  status=$(dpkg-query --root="$root" -W -f '${Status} ${Multi-Arch}' "$name" 2>&1)
  # Each of the package's modules (the PCM's and the mixer's) in its architecture's folder.
  plugins=$(dpkg-deb -c "$deb" | awk '$6 ~ /alsa-lib\/.*\.so$/ { print substr($6, 2) }')
  missing=
  for plugin in $plugins; do
    [ -f "$root$plugin" ] || missing="$missing $plugin"
  done
  if [ "$status" = "install ok installed same" ] && [ -n "$plugins" ] && [ -z "$missing" ]; then
    pass "$name: $status, $(echo $plugins)"
  else
    fail "$name: '$status', plugins '$(echo ${plugins:-none})'${missing:+, missing$missing}"
  fi
done
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "the plugins of $# architectures install side by side"
