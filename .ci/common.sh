# Shared by the CI scripts: package installs that touch apt only when something is missing,
# timing of each part, and how many tests run at once. Source it; it sets nothing else.
export DEBIAN_FRONTEND=noninteractive

# The test presets name no fixed number of parallel tests: ctest takes it from here, one test
# per processor this process may run on (nproc counts the CPU set, so `taskset -c 0,1` gives
# 2). Many tests stream in real time: eight at once on two cores only thins their margins.
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

# install_packages NAME...: installs those of the Debian packages that are not there yet.
install_packages() {
  local missing=() p arch want
  arch=$(dpkg --print-architecture)
  for p in "$@"; do
    # NAME means the build machine's own (or an architecture-independent one), NAME:ARCH that
    # architecture's. `dpkg -s NAME` fails once a second architecture's NAME is installed too
    # (libasound2-dev for the board's targets), which would install it again at every call.
    if [[ $p == *:* ]]; then want="ii /${p#*:}"; else want="ii /($arch|all)"; fi
    dpkg-query -W -f='${db:Status-Abbrev}/${Architecture}\n' "$p" 2>/dev/null | grep -qxE "$want" ||
      missing+=("$p")
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    echo "all $# packages present"
    return
  fi
  echo "installing: ${missing[*]}"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# timed LABEL COMMAND...: runs the command, keeps "LABEL  N s" in the timings array and returns
# the command's status (also where the caller tests it, and errexit is off).
timings=()
timed() {
  local label=$1 start=$SECONDS status=0
  shift
  echo "=== $label"
  "$@" || status=$?
  local took=$((SECONDS - start))
  timings+=("$(printf '%-34s %5d s' "$label" "$took")")
  echo "=== $label: ${took} s"
  return "$status"
}
