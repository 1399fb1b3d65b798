#!/bin/sh
# Passes when the reset-code replacement's object in the library holds a vector byte compare: the
# compiler turned its plain loops into vector code by itself.
#   vector_compare.sh OBJDUMP LIBRARY
set -eu
objdump=$1 library=$2

# SSE2 or AVX on x86-64, NEON on 64-bit and 32-bit ARM.
compare='pcmpeqb|cmeq[[:space:]]+v[0-9]+\.16b|vceq\.i8'
found=$("$objdump" -d --no-show-raw-insn "$library" |
  awk '/file format/ { member = $1 } member ~ /reset_mask/' |
  grep -E -c "$compare" || true)
if [ "$found" -eq 0 ]; then
  echo "no vector byte compare in the reset-code replacement's object of $library" >&2
  exit 1
fi
echo "$found vector byte compares in the reset-code replacement's object"
