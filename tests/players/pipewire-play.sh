#!/bin/bash
# pipewire-play.sh CONF SOUND: starts PipeWire with CONF and WirePlumber, plays SOUND with
# pw-play on the sink "spifeed", stops both and exits with pw-play's status. Run it in a
# session bus of its own (dbus-run-session), with XDG_RUNTIME_DIR a folder of the run's.
set -u
conf=$1 sound=$2

pipewire -c "$conf" > pipewire.log 2>&1 &
pipewire=$!
# pw-play needs PipeWire's socket; WirePlumber links the stream once it is there.
for _ in $(seq 100); do
  [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break
  sleep 0.1
done
wireplumber > wireplumber.log 2>&1 &
wireplumber=$!

pw-play --target spifeed "$sound"
status=$?

kill "$wireplumber" "$pipewire"
wait "$wireplumber" "$pipewire"
exit "$status"
