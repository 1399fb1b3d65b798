#!/usr/bin/env bash
# Static checks of the tool (src/), its ALSA plugin (alsa/) and the bench (sim/): clang-tidy with .clang-tidy and cppcheck
# with .cppcheck-suppressions, both over the build's compile_commands.json. Exits non-zero on
# any finding.
#   .ci/static.sh [BUILD_DIR]     (default: build; configured with the default preset if needed)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

# Both tools read the compile commands the build wrote; configure once if there are none.
if [ ! -f "$build/compile_commands.json" ]; then
  cmake --preset default -B "$build" >/dev/null
fi

# The translation units of the tool, the plugin and the bench, as the build compiles them.
mapfile -t units < <(git ls-files 'src/*.cpp' 'alsa/*.cpp' 'sim/*.cpp')
dirs=(src alsa sim)

status=0

echo "clang-tidy: ${#units[@]} files"
# clang-tidy prints its per-file warning tallies on stderr; findings go to stdout. Four files a
# run, one run per processor: it is single-threaded, and the files are independent.
if ! printf '%s\0' "${units[@]}" | xargs -0 -n 4 -P "$(nproc)" clang-tidy -p "$build" --quiet 2>/dev/null; then
  echo "clang-tidy: findings above" >&2
  status=1
fi

# The tool and the plugin get every class of finding; the bench all but "style" (cppcheck's taste in loops
# and scopes; its warnings, performance and portability findings still count).
for d in "${dirs[@]}"; do
  enable=all
  [ "$d" = sim ] && enable=warning,performance,portability,information
  echo "cppcheck: $d ($enable)"
  if ! cppcheck --project="$build/compile_commands.json" --file-filter="$d/*" \
      --enable="$enable" --inline-suppr --suppressions-list=.cppcheck-suppressions \
      --error-exitcode=2 --quiet --template='{file}:{line}: {severity} [{id}] {message}'; then
    echo "cppcheck: findings above" >&2
    status=1
  fi
done

[ "$status" -eq 0 ] && echo "static checks: no findings"
exit "$status"
