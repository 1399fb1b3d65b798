#!/bin/bash
# Checks a built package as Debian checks its own: lintian must find no error and no warning
# (its informational tags are shown, not failed), and, where devscripts is installed,
# hardening-check must find the packaged binaries and the ALSA plugin hardened.
#   lint-deb.sh DEB
set -uo pipefail

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "usage: $0 DEB (a built package)" >&2
  exit 2
fi
deb=$1
status=0

# lintian complains about running as root (CI's user) on standard error; that is no finding.
echo "lintian $(lintian --version | sed 's/^Lintian v//') on $(basename "$deb"):"
if lintian --fail-on error,warning --display-level '>=info' "$deb" 2> >(grep -v 'running with root privileges' >&2); then
  echo "lintian: no errors, no warnings"
else
  echo "FAIL: lintian found errors or warnings"
  status=1
fi

if command -v hardening-check > /dev/null; then
  tree=$(mktemp -d)
  trap 'rm -rf "$tree"' EXIT
  dpkg-deb -x "$deb" "$tree"
  # Not asked for: fortified calls (the tool has none whose buffer size is known when it is
  # compiled, so there is nothing to replace; the package check sees the flag in the compile
  # commands) and control-flow protection (not among Debian 12's build flags).
  if hardening-check --nofortify --nocfprotection "$tree/usr/bin/spifeed" "$tree/usr/bin/spifeed-check" \
      "$tree"/usr/lib/*/alsa-lib/*.so; then
    echo "hardening-check: passed"
  else
    echo "FAIL: hardening-check"
    status=1
  fi
else
  echo "hardening-check not installed (devscripts): skipped"
fi
exit "$status"
