#!/usr/bin/env bash
# What the bus-trace test needs beyond the native build: the SPI decoder of sigrok-cli. Run by
# .ci/run before the test command; installs nothing when it is there already.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
packages=(sigrok-cli)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
