#!/bin/bash
# Checks built packages as Debian checks its own: lintian must find no error and no warning
# (its informational tags are shown, not failed), and, where devscripts is installed,
# hardening-check must find the packaged binaries and the ALSA plugin hardened.
#   lint-deb.sh DEB...
set -uo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 DEB... (built packages)" >&2
  exit 2
fi
for deb in "$@"; do
  if [ ! -f "$deb" ]; then
    echo "usage: $0 DEB... (built packages): no $deb" >&2
    exit 2
  fi
done
status=0
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

# lintian complains about running as root (CI's user) on standard error; that is no finding.
echo "lintian $(lintian --version | sed 's/^Lintian v//') on $(for deb in "$@"; do basename "$deb"; done | tr '\n' ' ')"
if lintian --fail-on error,warning --display-level '>=info' "$@" 2> >(grep -v 'running with root privileges' >&2); then
  echo "lintian: no errors, no warnings"
else
  echo "FAIL: lintian found errors or warnings"
  status=1
fi

if command -v hardening-check > /dev/null; then
  for deb in "$@"; do
    dpkg-deb -x "$deb" "$tree"
  done
  # Not asked for: fortified calls (the tool has none whose buffer size is known when it is
  # compiled, so there is nothing to replace; the package check sees the flag in the compile
  # commands) and control-flow protection (not among Debian 12's build flags).
  binaries=("$tree"/usr/bin/* "$tree"/usr/lib/*/alsa-lib/*.so)
  if hardening-check --nofortify --nocfprotection "${binaries[@]}"; then
    echo "hardening-check: passed"
  else
    echo "FAIL: hardening-check"
    status=1
  fi
else
  echo "hardening-check not installed (devscripts): skipped"
fi
exit "$status"
