#!/bin/busybox sh
# shellcheck shell=dash disable=SC2154 # guestrun's line sets status, user_us, sys_us, wall_us
# /init of the kernel-stack guest: loads spisim.ko (an SPI controller on bus 1 with the client
# model behind it, spidev bound at chip select 0), runs the native spifeed and spifeed-check
# against /dev/spidev1.0 case by case, reports in KTAP (version line, plan, one "ok N name" or
# "not ok N name # reason" per case) with a closing "N passed, N failed", and powers the
# machine off. Results go to the second serial port, the kernel's log to the first.
#
# Kernel command line: spisim.cases=NAME[,NAME...] runs only those cases (stack: the probes;
# load and kernel-log always run); spisim.shell=1 gives a shell on the results port after the
# cases, and powers off when it ends.
#
# A case is a function that starts with `begin NAME || return 0` and ends with
# `report NAME "$why"` (why empty: passed); between them it runs, checks, and adds a "; " reason
# to why for each thing that is wrong, and may print "# " lines of figures. Add its call to
# cases() below: the plan counts it by running cases() once with begin only counting.

/bin/busybox mkdir -p /proc /sys /dev /tmp /usr/bin /usr/sbin /sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t debugfs debugfs /sys/kernel/debug
mount -t tmpfs tmpfs /tmp

RESULTS=/dev/ttyS1
[ -c "$RESULTS" ] || RESULTS=/dev/console
exec >"$RESULTS" 2>&1

D=/sys/kernel/debug/spisim
TOOL=/spifeed
CHECK=/spifeed-check
only=
shell=
for word in $(cat /proc/cmdline); do
  case $word in
    spisim.cases=*) only=",${word#spisim.cases=}," ;;
    spisim.shell=1) shell=1 ;;
  esac
done

# --- reporting (KTAP) ---------------------------------------------------------------------------

counting=1 # while 1, begin counts the cases that would run and runs none
planned=0
number=0
passed=0
failed=0
skip_all= # once set, the reason every case left is skipped

# begin NAME: true when case NAME is to run now. Counts it instead while the plan is made, and
# reports it skipped once a case before it made the rest pointless.
begin() {
  case $1 in
    load | kernel-log) ;;
    *)
      case $only in
        '' | *",$1,"*) ;;
        *) return 1 ;;
      esac
      ;;
  esac
  if [ "$counting" = 1 ]; then
    planned=$((planned + 1))
    return 1
  fi
  if [ -n "$skip_all" ]; then
    number=$((number + 1))
    echo "ok $number $1 # SKIP $skip_all"
    return 1
  fi
  return 0
}

# report NAME WHY: the case's one result line; WHY empty is a pass, else the reasons.
report() {
  number=$((number + 1))
  if [ -z "$2" ]; then
    passed=$((passed + 1))
    echo "ok $number $1"
  else
    failed=$((failed + 1))
    echo "not ok $number $1 # ${2#; }"
  fi
}

# --- the client and the SPI core ----------------------------------------------------------------

# control LINE...: one directive per argument to the client's control file.
control() {
  for line in "$@"; do
    echo "$line" >"$D/control" || { echo "# control: '$line' refused"; return 1; }
  done
}

# start_run DIRECTIVES: a new run with a row's directives, separated by ';' (the first one
# refused ends the list).
start_run() {
  control clear
  old_ifs=$IFS
  IFS=';'
  for d in $1; do
    IFS=$old_ifs
    control "$d" || break
  done
  IFS=$old_ifs
  control start
}

# stat KEY: a counter from the client's stats.
stat() {
  sed -n "s/^$1=//p" "$D/stats"
}

# core KEY: the SPI core's own statistics of the device (they never reset).
core() {
  cat "/sys/bus/spi/devices/spi1.0/statistics/$1"
}

# --- the cases ----------------------------------------------------------------------------------

# The module loads and its device appears (the wait has a deadline; a slow guest takes longer).
load() {
  begin load || return 0
  why=
  if insmod /spisim.ko; then
    echo "# module: spisim $(cat /sys/module/spisim/version) srcversion $(cat /sys/module/spisim/srcversion)"
    i=0
    while [ ! -c /dev/spidev1.0 ] && [ $i -lt 300 ]; do
      sleep 0.1
      i=$((i + 1))
    done
    if [ -c /dev/spidev1.0 ]; then
      echo "# device: /dev/spidev1.0 $(cat /sys/bus/spi/devices/spi1.0/modalias) driver $(basename "$(readlink /sys/bus/spi/devices/spi1.0/driver)")"
    else
      why="; no /dev/spidev1.0 after 30 s"
    fi
  else
    why="; spisim.ko did not load"
  fi
  report load "$why"
  [ -z "$why" ] || skip_all="spisim.ko is not in place"
}

# run_tool NAME BYTES SETUP STATUS STDERR RECEIVED TRANSFERS POLLS [LIMIT]: one run of the tool
# and its checks, the reasons in why (see one).
run_tool() {
  name=$1 bytes=$2 setup=$3 want_status=$4 want_err=$5 want_rx=$6 want_xfers=$7 want_polls=$8
  limit=${9:-120}

  head -c "$bytes" /tmp/pattern >/tmp/in
  case $want_rx in
    all) head -c "$bytes" /tmp/pattern.expected >/tmp/want ;;
    *) head -c "$want_rx" /tmp/pattern.expected >/tmp/want ;;
  esac
  # shellcheck disable=SC2059 # the row's stderr is a printf format
  printf "$want_err" >/tmp/want.err

  start_run "$setup"

  messages0=$(core messages)
  core_errors0=$(core errors)
  ran=$(/guestrun run /tmp/in /tmp/out /tmp/err "$limit" -- "$TOOL")
  control end
  # status, user_us, sys_us, wall_us
  eval "$ran"
  cp "$D/received" /tmp/got

  xfers=$(stat transfers)
  rx=$(stat data_bytes)
  polls=$(stat status_polls)
  errors=$(stat protocol_errors)
  unframed=$(stat unframed)
  wrong_mode=$(stat wrong_mode)
  exchanges=$(stat exchanges)
  xfer_failed=$(stat failed_transfers)
  min_hz=$(stat min_speed_hz)
  max_hz=$(stat max_speed_hz)
  messages=$(($(core messages) - messages0))
  core_errors=$(($(core errors) - core_errors0))

  why=
  [ "$status" = "$want_status" ] || why="$why; status $status (want $want_status)"
  cmp -s /tmp/err /tmp/want.err || why="$why; stderr '$(od -An -c /tmp/err | tr -s ' ')'"
  [ -s /tmp/out ] && why="$why; stdout not empty"
  if ! cmp -s /tmp/got /tmp/want; then
    got_n=$(wc -c </tmp/got)
    want_n=$(wc -c </tmp/want)
    if [ "$got_n" != "$want_n" ]; then
      why="$why; received $got_n bytes (want $want_n)"
    else
      why="$why; received bytes differ ($(cmp /tmp/got /tmp/want 2>&1 | sed 's/.*differ: //'))"
    fi
  fi
  [ "$want_xfers" = - ] || [ "$xfers" = "$want_xfers" ] || why="$why; transfers $xfers (want $want_xfers)"
  [ "$want_polls" = - ] || [ "$polls" = "$want_polls" ] || why="$why; polls $polls (want $want_polls)"
  [ "$errors" = 0 ] || why="$why; $errors protocol errors"
  [ "$unframed" = 0 ] || why="$why; $unframed transfers outside chip select"
  [ "$wrong_mode" = 0 ] || why="$why; $wrong_mode transfers not in mode 3"
  # Each exchange of the tool is one message of one transfer, framed by chip select; a failed
  # transfer fails its message and never reaches the client.
  [ "$messages" = "$xfers" ] || why="$why; $messages messages for $xfers transfers"
  [ "$exchanges" = $((xfers - xfer_failed)) ] ||
    why="$why; $exchanges chip-select frames for $xfers transfers ($xfer_failed failed)"
  [ "$core_errors" = "$xfer_failed" ] || why="$why; $core_errors failed messages ($xfer_failed failed transfers)"
  if [ "$xfers" != 0 ] && { [ "$min_hz" != 1000000 ] || [ "$max_hz" != 1000000 ]; }; then
    why="$why; clocked at $min_hz to $max_hz Hz"
  fi
  printf '# %-20s transfers=%-6s bytes=%-8s polls=%-4s exit=%s\n' "$name" "$xfers" "$rx" "$polls" "$status"
}

# one NAME BYTES SETUP STATUS STDERR RECEIVED TRANSFERS POLLS [LIMIT]
#   SETUP: client directives, ';' between; STDERR: a printf format;
#   RECEIVED: all, or the number of leading input bytes the client must have;
#   TRANSFERS, POLLS: exact counts, or - for any; LIMIT: seconds after which the tool is ended
#   with SIGTERM (status 143), 120 when not given, so that a hung run fails its case alone.
one() {
  begin "$1" || return 0
  run_tool "$@"
  report "$1" "$why"
}

# The real-time run: the client plays at 44,100 bytes per second and each message takes its
# wire time; the tool's own time comes from its rusage.
realtime() {
  name=$1 seconds=$2
  begin "$name" || return 0
  rate=44100
  bytes=$((rate * seconds))
  run_tool "$name" "$bytes" "play realtime;rate $rate;wire-time on" 0 '' all - -
  underruns=$(stat underruns)
  [ "$underruns" = 0 ] || why="$why; $underruns underruns"
  awk -v b="$bytes" -v r="$rate" -v p="$polls" -v u="$user_us" -v s="$sys_us" -v w="$wall_us" \
    -v un="$underruns" 'BEGIN {
      t = b / r
      printf "# realtime: %.2f s of sound in %.2f s, underruns=%d, polls %.1f/s, tool user %.2f ms/s, system %.2f ms/s\n",
        t, w / 1e6, un, p / t, u / 1000 / t, s / 1000 / t
    }'
  report "$name" "$why"
}

# The ALSA device: aplay plays raw bytes on "spifeed", and the plugin inside aplay drives the
# real spidev (only in an image that carries them: run-guest.sh --alsa). The client must get the
# bytes, 0x90 replaced, then at most one of aplay's periods (1323 frames) of its silence.
alsa() {
  name=$1 bytes=52920
  [ -x /alsa-play ] || return 0
  begin "$name" || return 0
  TOOL=/alsa-play
  run_tool "$name" "$bytes" 'play realtime;rate 44100;wire-time on' 0 '' all - -
  TOOL=/spifeed
  extra=$(($(wc -c </tmp/got) - bytes))
  if [ "$extra" -gt 0 ] && [ "$extra" -le 1323 ] && head -c "$bytes" /tmp/got | cmp -s - /tmp/want &&
    [ "$(tail -c "$extra" /tmp/got | tr -d '\200' | wc -c)" -eq 0 ]; then
    why=$(echo "$why" | sed 's/; received [0-9]* bytes (want [0-9]*)//')
    echo "# $name: then $extra bytes of aplay's silence"
  fi
  report "$name" "$why"
}

# The ALSA device's lock on the real node: while one aplay plays, a second one's opening fails
# with EBUSY and the tool's message, and the first plays on to the end.
alsa_busy() {
  name=$1
  [ -x /alsa-play ] || return 0
  begin "$name" || return 0
  control clear
  control 'play realtime' 'rate 44100'
  control start
  head -c 44100 /tmp/pattern >/tmp/in
  /alsa-play </tmp/in >/dev/null 2>/tmp/err &
  first=$!
  sleep 0.3
  /alsa-play </tmp/in >/dev/null 2>/tmp/err.second
  second=$?
  wait "$first"
  first_status=$?
  control end
  why=
  [ "$first_status" = 0 ] || why="$why; the first aplay ended with $first_status ($(cat /tmp/err))"
  [ "$second" = 1 ] || why="$why; the second aplay ended with $second (want 1)"
  grep -q "^can't open device: Device or resource busy$" /tmp/err.second ||
    why="$why; the second aplay said '$(cat /tmp/err.second)'"
  echo "# $name: the second aplay: $(head -n 1 /tmp/err.second)"
  report "$name" "$why"
}

# The conformance table on kernel sound cards (only in an image that carries the program and the
# drivers: run-guest.sh --sequences): snd-dummy and snd-aloop loaded from the image's modules,
# then the sequences on the card, checked against the table's kernel column; the rows and the
# differences show as the nested KTAP's "# " lines.
pcm_kernel() {
  name=$1 pcm=$2
  shift 2
  [ -x /pcm_sequences ] || return 0
  begin "$name" || return 0
  why=
  if ! grep -qs Dummy /proc/asound/cards; then
    while read -r mod; do
      insmod "/$mod" 2>/tmp/insmod.err || why="$why; insmod $mod: $(cat /tmp/insmod.err)"
    done </sound-modules
  fi
  echo "# cards: $(sed -n 's/^ *[0-9] \[\([A-Za-z]*\) *\].*/\1/p' /proc/asound/cards 2>/dev/null | tr '\n' ' ')"
  sequences /kernel-pcm.conf kernel "$pcm" "$@"
  report "$name" "$why"
}

# sequences CONF COLUMN [--received FILE] PCM [SEQUENCE...]: pcm_sequences on PCM, its KTAP
# nested, the reasons added to why.
sequences() {
  conf=$1 column=$2
  shift 2
  ran=$(/guestrun run /dev/null /tmp/seq.out /tmp/seq.err 300 -- /pcm_sequences --conf "$conf" \
    --check /expected.table --column "$column" "$@")
  eval "$ran"
  sed 's/^/    /' /tmp/seq.out
  [ -s /tmp/seq.err ] && why="$why; stderr '$(head -c 200 /tmp/seq.err)'"
  [ "$status" = 0 ] || why="$why; pcm_sequences ended with status $status, $(grep -c '^not ok ' /tmp/seq.out) differ"
}

# The same sequences on the plugin driving the real spidev (with --alsa too), checked against
# the table's plugin column, and each sequence's bytes in the client's capture against what it
# wrote; the client plays in real time.
pcm_plugin() {
  name=$1
  [ -x /pcm_sequences ] && [ -x /alsa-play ] || return 0
  begin "$name" || return 0
  why=
  start_run 'play realtime;rate 44100;wire-time on'
  sequences /alsa/spifeed.conf plugin --received "$D/received" spifeed
  control end
  [ "$(stat protocol_errors)" = 0 ] || why="$why; $(stat protocol_errors) protocol errors"
  report "$name" "$why"
}

# The lock across programs on the real node: while aplay plays, spifeed and spifeed-check are
# refused with the device's busy message (exit 255, nothing read or sent), and aplay's sound
# reaches the client whole, then at most one period of its silence.
alsa_tool_busy() {
  name=$1 bytes=44100
  [ -x /alsa-play ] || return 0
  begin "$name" || return 0
  start_run 'play realtime;rate 44100;wire-time on'
  head -c "$bytes" /tmp/pattern >/tmp/in
  head -c "$bytes" /tmp/pattern.expected >/tmp/want
  /alsa-play </tmp/in >/dev/null 2>/tmp/err &
  player=$!
  sleep 0.3
  "$TOOL" </tmp/in >/dev/null 2>/tmp/err.tool
  tool=$?
  "$CHECK" >/dev/null 2>/tmp/err.check
  check=$?
  wait "$player"
  player_status=$?
  control end
  why=
  [ "$player_status" = 0 ] || why="$why; aplay ended with $player_status ($(cat /tmp/err))"
  for who in tool check; do
    eval "got=\$$who"
    [ "$got" = 255 ] || why="$why; $who ended with $got (want 255)"
    [ "$(cat /tmp/err.$who)" = "can't open device: Device or resource busy" ] ||
      why="$why; $who said '$(cat /tmp/err.$who)'"
  done
  head -c "$bytes" "$D/received" | cmp -s - /tmp/want || why="$why; aplay's sound differs ($(head -c "$bytes" "$D/received" | cmp - /tmp/want 2>&1 | sed 's/.*differ: //'))"
  echo "# $name: spifeed: $(cat /tmp/err.tool); spifeed-check: $(cat /tmp/err.check)"
  report "$name" "$why"
}

# A player killed mid-song and another started at once: the second finds the client mid-stream,
# synchronises and resets it, and its whole sound follows what the first had sent.
alsa_restart() {
  name=$1 bytes=22050
  [ -x /alsa-play ] || return 0
  begin "$name" || return 0
  start_run 'play realtime;rate 44100;wire-time on'
  head -c 88200 /tmp/pattern >/tmp/in
  /alsa-play </tmp/in >/dev/null 2>/tmp/err &
  first=$!
  sleep 0.5
  kill -KILL "$first"
  wait "$first"
  head -c "$bytes" /tmp/pattern | /alsa-play >/dev/null 2>/tmp/err.second
  second=$?
  control end
  head -c "$bytes" /tmp/pattern.expected >/tmp/want
  got=$(wc -c <"$D/received")
  why=
  [ "$second" = 0 ] || why="$why; the second aplay ended with $second ($(cat /tmp/err.second))"
  # The second sound ends the bytes received, before aplay's silence (0x80) that pads its last
  # period; its own last byte is no silence.
  extra=$(tail -c 1400 "$D/received" | od -An -v -tu1 | tr -s ' ' '\n' | grep -v '^$' |
    awk '{ n = ($1 == 128) ? n + 1 : 0 } END { print n + 0 }')
  tail -c $((bytes + extra)) "$D/received" | head -c "$bytes" | cmp -s - /tmp/want ||
    why="$why; the second aplay's sound is not whole at the end of the $got bytes received"
  [ "$extra" -le 1323 ] || why="$why; $extra bytes of silence after the second sound"
  resets=$(stat resets)
  [ "$resets" = 2 ] || why="$why; $resets resets (want 2: one for each opening)"
  echo "# $name: $got bytes received, the second sound whole $extra bytes before the end, $resets resets"
  report "$name" "$why"
}

# The client that stays busy: the tool polls every 20 ms until it is ended, never faster.
busy_forever() {
  name=$1 seconds=$2
  begin "$name" || return 0
  run_tool "$name" 441 'busy' 143 '' 0 - - "$seconds"
  most=$((seconds * 50 + 1))
  if [ "$polls" -lt 1 ] || [ "$polls" -gt "$most" ] || [ "$xfers" != $((polls + 2)) ]; then
    why="$why; $polls polls in $seconds s ($xfers transfers), want 1 to $most and nothing else"
  fi
  awk -v p="$polls" -v w="$wall_us" 'BEGIN { printf "# busy: %d polls in %.2f s, %.1f/s\n", p, w / 1e6, p / (w / 1e6) }'
  report "$name" "$why"
}

# check NAME SETUP STATUS VERDICT [ARGS...]: one run of spifeed-check on the real stack, with
# the client set up by SETUP (directives, ';' between). Its exit status and the report's last
# line must be these, standard error empty; the whole report is shown as "# " lines.
check() {
  name=$1 setup=$2 want_status=$3 want_verdict=$4
  shift 4
  begin "$name" || return 0
  start_run "$setup"
  ran=$(/guestrun run /dev/null /tmp/out /tmp/err 20 -- "$CHECK" "$@")
  control end
  eval "$ran"
  sed 's/^/# /' /tmp/out
  why=
  [ "$status" = "$want_status" ] || why="$why; status $status (want $want_status)"
  verdict=$(tail -n 1 /tmp/out)
  [ "$verdict" = "verdict  $want_verdict" ] || why="$why; last line '$verdict'"
  [ -s /tmp/err ] && why="$why; stderr '$(od -An -c /tmp/err | tr -s ' ')'"
  [ "$(stat wrong_mode)" = 0 ] || why="$why; $(stat wrong_mode) transfers not in mode 3"
  [ "$(stat protocol_errors)" = 0 ] || why="$why; $(stat protocol_errors) protocol errors"
  awk -v w="$wall_us" 'BEGIN { printf "# check took %.3f s\n", w / 1e6 }'
  report "$name" "$why"
}

# What the real stack does with requests the tool never makes: guestrun's probes, each a
# subtest (its own KTAP, indented).
stack() {
  begin stack || return 0
  /guestrun probe /dev/spidev1.0 "$D" >/tmp/probe
  probe_status=$?
  sed 's/^/    /' /tmp/probe
  why=
  [ "$probe_status" = 0 ] || why="; guestrun probe ended with status $probe_status"
  probe_failed=$(grep -c '^not ok ' /tmp/probe)
  [ "$probe_failed" = 0 ] || why="$why; $probe_failed probes failed"
  report stack "$why"
}

# The module leaves with its device.
unload() {
  begin unload || return 0
  why=
  if ! rmmod spisim || [ -e /dev/spidev1.0 ] || [ -e /sys/bus/spi/devices/spi1.0 ]; then
    why="; still there: $(ls /dev/spidev* /sys/bus/spi/devices 2>&1 | tr '\n' ' ')"
  fi
  report unload "$why"
}

# The kernel has logged no trouble.
kernel_log() {
  begin kernel-log || return 0
  why=
  if dmesg | grep -E 'BUG|WARNING|Oops|Call Trace|general protection|spisim: play=' >/tmp/trouble; then
    sed 's/^/# /' /tmp/trouble
    why="; $(wc -l </tmp/trouble) lines of trouble in the kernel's log (above)"
  fi
  report kernel-log "$why"
}

ready_fail='Unable to get SPI client into command mode\n'
marker='SPI client wasn'"'"'t expecting a command\n'
count='SPI client returned unexpected number of buffers\n'
echo_='SPI client returned unexpected transaction id\n'
data_cmd='Error sending data command\n'
reset_fail='Unable to reset the SPI client\n'
status_fail='Unable to read client status\n'
data_fail='Error sending data\n'
eio='SPI transfer error: Input/output error\n'
held_low='MISO is held low: the client is unpowered, MISO is not wired, or chip select does not reach the client'
not_driven='MISO is not driven: no client answers on this chip select (check its power, its MISO wire and chip select)'
shifted='the ready marker comes back shifted by one bit: the client samples on the other clock edge, a mode mismatch (the bus runs in mode 3: clock idles high, data taken on the rising edge)'
noise='MISO changes from byte to byte: noise, a loose wire, or too fast a clock (try --speed 100000)'
stays_full='client stays full: it reports no free buffer after its reset, a client that never plays; spifeed would wait for it, polling every 20 ms, for as long as it does'

cases() {
  load
  # Frames of a run: 1 is the reset; the reset answers count 0, so 2 is a status poll; data
  # frames follow from 3. Transfers: synchronisation, reset, poll, then two per chunk.
  #   name               bytes    client setup              exit stderr                 received xfers  polls
  one size-0             0        ''                        0    ''                     all      3      1
  one size-1             1        ''                        0    ''                     all      5      1
  one size-255           255      ''                        0    ''                     all      5      1
  one size-256           256      ''                        0    ''                     all      7      1
  one size-441           441      ''                        0    ''                     all      5      1
  one size-741           741      ''                        0    ''                     all      9      1
  one size-4MiB          4194304  ''                        0    ''                     all      19027  1
  one per-poll-64KiB     65536    'play per-poll'           0    ''                     all      -      -
  one ready-from-513     441      'ready-from 513'          0    ''                     all      517    1
  one never-ready        441      'ready never'             1    "$ready_fail"          0        513    0
  one ready-from-514     441      'ready-from 514'          1    "$ready_fail"          0        513    0
  one reset-marker       441      'frame 1 marker 0'        1    "$marker$reset_fail"   0        2      0
  one reset-count        441      'frame 1 count 11'        1    "$count$reset_fail"    0        2      0
  one status-marker      441      'frame 2 marker 0'        0    "$marker$status_fail"  all      5      1
  one data-marker        1323     'frame 3 marker 0'        1    "$marker$data_cmd"     0        4      1
  one data-count         1323     'frame 4 count 11'        1    "$count$data_cmd"      441      6      1
  one data-echo          1323     'frame 5 echo 7'          1    "$echo_$data_cmd"      882      8      1
  one data-count-10      882      'frame 3 count 10'        0    ''                     all      7      1
  one data-count-1       882      'frame 3 count 1'         0    ''                     all      8      2
  one error-sync         441      'transfer-error 1 EIO'    0    "$eio"                 all      6      1
  one error-reset        441      'transfer-error 2 EIO'    1    "$eio$reset_fail"      0        2      0
  one error-status       441      'transfer-error 3 ETIMEDOUT' 0 'SPI transfer error: Connection timed out\n'"$status_fail" all 5 0
  one error-data-cmd     441      'transfer-error 4 EIO'    1    "$eio$data_cmd"        0        4      1
  one error-data         441      'transfer-error 5 EREMOTEIO' 1 'SPI transfer error: Remote I/O error\n'"$data_fail" 0  5      1
  one busy-spell         4410     'status 1x25'             0    ''                     all      48     26
  busy_forever busy-forever 2
  realtime realtime-44100 4
  alsa alsa-aplay
  alsa_busy alsa-busy
  alsa_tool_busy alsa-tool-busy
  alsa_restart alsa-restart
  # snd-dummy has no pause: the pause rows come from snd-aloop (S16 only: through plug).
  pcm_kernel pcm-dummy dummy open-prepare short-drain xrun-drain xrun-write drop-poll drain-drop-thread \
    fork-close fork-exit start-empty drain-empty stop-boundary prepare-running close-draining write-draining
  pcm_kernel pcm-loopback loopback pause-drain pause-prepared pause-release
  pcm_plugin pcm-plugin
  # spifeed-check:  name              client setup   exit verdict
  check check-ready       ''             0    'client ready, 10 of 10 buffers free'
  check check-never-ready 'ready never'  1    "$held_low"
  check check-stays-full  'busy'         1    "$stays_full"
  check check-not-driven  'miso 0xff'    1    "$not_driven"
  check check-shifted     'miso shifted' 1    "$shifted"
  check check-noise       'miso noise 7' 1    "$noise"
  check check-loopback    'miso loopback' 0   'the bus works: clock, MOSI and MISO' --loopback
  stack
  unload
  kernel_log
}

echo "KTAP version 1"
cases
echo "1..$planned"
counting=0
echo "# kernel: $(uname -r) ($(cat /proc/version))"

# Every byte value, 0x90 first; each case's input is a prefix of it.
/guestrun pattern 4194304 >/tmp/pattern
/guestrun expect </tmp/pattern >/tmp/pattern.expected

cases

echo "$passed passed, $failed failed"
sync
if [ -n "$shell" ]; then
  echo "shell: client in $D (control, stats, received); exit powers off"
  setsid sh <"$RESULTS" >"$RESULTS" 2>&1
fi
poweroff -f
