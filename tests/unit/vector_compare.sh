#!/bin/sh
# Passes when the stream sender's object in the library holds a vector byte compare: the
# compiler turned the reset-code replacement's plain loops into vector code by itself.
#   vector_compare.sh OBJDUMP LIBRARY
set -eu
objdump=$1 library=$2

# SSE2 or AVX on x86-64, NEON on 64-bit and 32-bit ARM.
compare='pcmpeqb|cmeq[[:space:]]+v[0-9]+\.16b|vceq\.i8'
found=$("$objdump" -d --no-show-raw-insn "$library" |
  awk '/file format/ { member = $1 } member ~ /stream_sender/' |
  grep -E -c "$compare" || true)
if [ "$found" -eq 0 ]; then
  echo "no vector byte compare in the stream sender's object of $library" >&2
  exit 1
fi
echo "$found vector byte compares in the stream sender's object"
