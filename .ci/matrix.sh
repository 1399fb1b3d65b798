#!/usr/bin/env bash
# Every CMake build type with each compiler, warnings as errors: configures, builds and runs the
# suite (less the soak) in build-matrix/COMPILER-TYPE/, then prints the time of each part. CI
# runs the clang-debug workflow preset beside the default one; this is the whole matrix.
#   .ci/matrix.sh                            all eight: g++ and clang++, each build type
#   .ci/matrix.sh clang++:Debug g++:Release  only those
#   MATRIX_JOBS=2 .ci/matrix.sh              fewer parallel jobs (default: the processors)
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/common.sh

combos=("$@")
if [ "${#combos[@]}" -eq 0 ]; then
  for compiler in g++ clang++; do
    for type in Debug Release RelWithDebInfo MinSizeRel; do
      combos+=("$compiler:$type")
    done
  done
fi

jobs=${MATRIX_JOBS:-$(nproc)}
failed=()
for combo in "${combos[@]}"; do
  compiler=${combo%%:*} type=${combo#*:}
  dir=build-matrix/$compiler-$type
  # The bench's client model is C: it goes through the same family's C compiler.
  c_compiler=${compiler/clang++/clang}
  c_compiler=${c_compiler/g++/gcc}
  # A failed combination is noted and the next one goes on, so one run shows them all.
  timed "$compiler $type configure" cmake --preset default -B "$dir" -DCMAKE_CXX_COMPILER="$compiler" \
      -DCMAKE_C_COMPILER="$c_compiler" -DCMAKE_BUILD_TYPE="$type" -DSPIFEED_WERROR=ON >/dev/null &&
    timed "$compiler $type build" cmake --build "$dir" -j "$jobs" &&
    timed "$compiler $type test" ctest --test-dir "$dir" -j "$jobs" --timeout 120 -LE soak --output-on-failure ||
    failed+=("$combo")
done

echo "=== matrix: times"
printf '%s\n' "${timings[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "matrix: failed: ${failed[*]}" >&2
  exit 1
fi
echo "matrix: all ${#combos[@]} combinations built and passed"
