#!/usr/bin/env bash
# Faults and load in CI: the static checks, the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the ALSA plugin's in-process tests under ThreadSanitizer, the
# fuzzer for a bounded time, and the short soak. Installs what it needs where missing, and
# prints the time of each part at the end.
#   .ci/faults.sh                 everything
#   .ci/faults.sh install         only the packages
#   FUZZ_SECONDS=600 SPIFEED_SOAK_BYTES=1G .ci/faults.sh    longer runs
set -euo pipefail
cd "$(dirname "$0")/.."

. .ci/common.sh

# clang and its runtimes (libFuzzer, the sanitizers) for the fuzz target, llvm for the
# symbolizer that names the frames of a sanitizer report, the two static checkers, and what the
# native build needs anyway (alsa-lib for the plugin, aplay and sox for its tests' folder).
packages=(clang libclang-rt-14-dev llvm clang-tidy cppcheck cmake ninja-build g++ libgtest-dev googletest
  libasound2-dev alsa-utils sox)



install_packages "${packages[@]}"
[ "${1:-}" = install ] && exit 0

# The static checks read the native build's compile commands: configure it if CI has not.
[ -f build/compile_commands.json ] || cmake --preset default >/dev/null
timed "static checks" .ci/static.sh build
timed "sanitizer build and suite" cmake --workflow --preset asan
# Only the plugin and its in-process tests: the plugin is the project's threaded code.
timed "thread sanitizer build and plugin tests" cmake --workflow --preset tsan
timed "fuzzer (${FUZZ_SECONDS:-60} s)" .ci/fuzz.sh "${FUZZ_SECONDS:-60}"
timed "soak (${SPIFEED_SOAK_BYTES:-64M})" cmake --workflow --preset soak
# The counts past 4 GiB on the 32-bit board build, under qemu, where .ci/board.sh has built it.
if [ -x build-armhf/spifeed_counters ]; then
  timed "counts past 4 GiB (armhf)" ctest --test-dir build-armhf -L soak -R '^Counters' --output-on-failure
fi

echo "=== faults: times"
printf '%s\n' "${timings[@]}"
