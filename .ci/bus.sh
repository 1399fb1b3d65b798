#!/usr/bin/env bash
# What the bus-trace test needs beyond the native build: the SPI decoder of sigrok-cli. Run by
# .ci/run before the test command; installs nothing when it is there already.
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/common.sh

install_packages sigrok-cli
