#!/usr/bin/env bash
# Builds the libFuzzer target (fuzz preset, clang) and runs it for a bounded time from the seed
# corpus, then prints executions and coverage. A protocol violation or a sanitizer report ends
# the run with a non-zero status and leaves the input in build-fuzz/artifacts/.
#   .ci/fuzz.sh [SECONDS]      (default 60; FUZZ_SECONDS works too)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${FUZZ_SECONDS:-60}}

mkdir -p build-fuzz
cmake --workflow --preset fuzz >build-fuzz/build.log 2>&1 || { cat build-fuzz/build.log; exit 1; }

# The run grows a working corpus of its own; the seeds in the repository stay as they are.
work=build-fuzz/corpus
mkdir -p "$work" build-fuzz/artifacts
cp -n tests/fuzz/corpus/* "$work"/

log=build-fuzz/fuzz.log
status=0
build-fuzz/fuzz_send_file "$work" \
  -max_total_time="$seconds" -max_len=4096 -use_value_profile=1 -timeout=10 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/ >"$log" 2>&1 || status=$?

if [ "$status" -ne 0 ]; then
  # The violation or the sanitizer's report, and the input that caused it.
  grep -v -E '^#[0-9]+' "$log" | tail -60
  exit "$status"
fi
pcs=$(grep -m1 -oE '\([0-9]+ PCs\)' "$log" | tr -dc 0-9)
grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1
grep -E '^stat::' "$log"
final=$(grep -E '^#[0-9]+' "$log" | tail -1)
echo "fuzz: $(grep -m1 -E 'stat::number_of_executed_units' "$log" | awk '{print $2}') executions in ${seconds} s," \
  "coverage $(echo "$final" | grep -oE 'cov: [0-9]+' | tr -dc 0-9) of ${pcs} instrumented edges," \
  "features $(echo "$final" | grep -oE 'ft: [0-9]+' | tr -dc 0-9), corpus $(echo "$final" | grep -oE 'corp: [0-9]+/[0-9A-Za-z]+' | cut -d' ' -f2)"
# The tool's own share: functions of src/ reached, and their edges (these include the
# sanitizers' report paths, which only a fault can reach).
build-fuzz/fuzz_send_file -runs=0 -print_coverage=1 "$work" 2>&1 |
  awk '/^(COVERED|UNCOVERED)_FUNC/ && $NF ~ /\/src\// {
         for (i = 1; i < NF; i++) if ($i == "edges:") { split($(i + 1), e, "/"); hit += e[1]; all += e[2] }
         funcs++; if ($1 == "COVERED_FUNC:") reached++ }
       END { printf "fuzz: src/ functions reached %d of %d, their edges %d of %d\n", reached, funcs, hit, all }'
