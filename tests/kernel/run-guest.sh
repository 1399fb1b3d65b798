#!/usr/bin/env bash
# Boots a kernel under qemu-system-x86_64 with an initramfs (packed by guest.sh, beside it) of
# busybox, spisim.ko, the native spifeed and spifeed-check (with the C library they are linked
# against) and guestrun, and runs the cases of guest-init.sh in it. Prints the guest's results (KTAP); exits
# 0 when the guest reported every case it planned and its closing line reads "N passed,
# 0 failed" with N above 0.
#
#   run-guest.sh --kernel VMLINUZ --busybox BUSYBOX --module SPISIM.KO --tool SPIFEED
#                --check SPIFEED_CHECK --helper GUESTRUN --work DIR [--alsa PLUGIN]
#                [--sequences PCM_SEQUENCES --table TABLE --sound TREE]
#                [--cases NAME,...] [--shell] [--timeout SECONDS]
#
# --alsa adds the ALSA device's case: aplay (the build machine's), alsa-lib and the plugin, with
# a configuration of the device alone (packaging/60-spifeed.conf and the PCM type's library).
# --sequences adds the conformance table's cases: the program (with alsa-lib) and the table, and
# snd-dummy and snd-aloop with the modules they need from the kernel image's tree TREE, loaded in
# the guest in that order; with --alsa, the same sequences run on the plugin too.
# --cases runs only the named cases; --shell leaves a shell on this terminal after them (the
# kernel's log then goes to DIR/console.log as always, the results to the terminal).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/kernel/guest.sh
. "$here/guest.sh"

kernel='' busybox='' module='' tool='' check='' helper='' work='' cases='' shell='' timeout_s=1500 alsa=''
sequences='' table='' sound=''
while [ $# -gt 0 ]; do
  case $1 in
    --kernel) kernel=$2; shift 2 ;;
    --busybox) busybox=$2; shift 2 ;;
    --module) module=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    --check) check=$2; shift 2 ;;
    --helper) helper=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --alsa) alsa=$2; shift 2 ;;
    --sequences) sequences=$2; shift 2 ;;
    --table) table=$2; shift 2 ;;
    --sound) sound=$2; shift 2 ;;
    --cases) cases=$2; shift 2 ;;
    --shell) shell=1; shift ;;
    --timeout) timeout_s=$2; shift 2 ;;
    *) echo "run-guest.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
for need in kernel busybox module tool check helper work; do
  if [ -z "${!need}" ]; then
    echo "run-guest.sh: --$need is missing" >&2
    exit 2
  fi
done

root=$work/root
rm -rf "$root"
mkdir -p "$root/bin" "$root/dev"
install -m 0755 "$here/guest-init.sh" "$root/init"
install -m 0755 "$busybox" "$root/bin/busybox"
install -m 0644 "$module" "$root/spisim.ko"
install -m 0755 "$tool" "$root/spifeed"
install -m 0755 "$check" "$root/spifeed-check"
install -m 0755 "$helper" "$root/guestrun"
# The shared libraries and loader of a program, at the paths it was linked with.
copy_libraries() {
  ldd "$1" | awk '/=> \// { print $3 } /^\t\/[^ ]+ \(/ { print $1 }' | while read -r lib; do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
}
copy_libraries "$tool"
copy_libraries "$check"
if [ -n "$alsa" ]; then
  mkdir -p "$root/alsa"
  install -m 0755 "$(command -v aplay)" "$root/aplay"
  install -m 0644 "$alsa" "$root/alsa/libasound_module_pcm_spifeed.so"
  copy_libraries "$root/aplay"
  copy_libraries "$alsa"
  # alsa.conf's own default that the definition's hint refers to, the PCM type, the definition.
  { printf 'defaults.namehint.basic on\npcm_type.spifeed {\n\tlib "/alsa/libasound_module_pcm_spifeed.so"\n}\n'
    cat "$here/../../packaging/60-spifeed.conf"; } >"$root/alsa/spifeed.conf"
  printf '%s\n' '#!/bin/busybox sh' \
    'ALSA_CONFIG_PATH=/alsa/spifeed.conf exec /aplay -q -D spifeed -t raw -f U8 -r 44100 -c 1' >"$root/alsa-play"
  chmod 0755 "$root/alsa-play"
fi

if [ -n "$sequences" ]; then
  install -m 0755 "$sequences" "$root/pcm_sequences"
  install -m 0644 "$table" "$root/expected.table"
  copy_libraries "$sequences"
  # The sound card drivers and what they need, in load order; the guest insmods them.
  guest_modules "$sound" "$(guest_kernel_version "$sound")" "$root" snd-dummy snd-aloop >"$root/sound-modules"
  printf '%s\n' 'pcm.dummy { type hw card Dummy device 0 }' \
    'pcm.loopback { type plug slave.pcm { type hw card Loopback device 0 subdevice 0 } }' >"$root/kernel-pcm.conf"
fi

guest_initramfs "$root" "$work/initramfs.gz"

append="console=ttyS0 loglevel=4 panic=-1 rdinit=/init"
[ -n "$cases" ] && append="$append spisim.cases=$cases"
results=$work/results.txt
: >"$results"
if [ -n "$shell" ]; then
  append="$append spisim.shell=1"
  results_dev=(-serial stdio)
else
  results_dev=(-serial "file:$results")
fi

start=$(date +%s%N)
set +e
qemu=(qemu-system-x86_64
  -accel "tcg,thread=multi" -cpu max -smp 2 -m 768
  -display none -monitor none -nic none -no-reboot
  -serial "file:$work/console.log" "${results_dev[@]}"
  -kernel "$kernel" -initrd "$work/initramfs.gz" -append "$append")
if [ -n "$shell" ]; then
  # In the foreground, so that qemu may read the terminal.
  timeout --foreground "$timeout_s" "${qemu[@]}"
else
  timeout --kill-after=10 "$timeout_s" "${qemu[@]}" </dev/null
fi
qemu_status=$?
set -e
end=$(date +%s%N)

if [ -n "$shell" ]; then
  exit "$qemu_status"
fi
# The serial line ends lines with CR LF.
tr -d '\r' <"$results" >"$results.tmp" && mv "$results.tmp" "$results"
cat "$results"
awk -v ns=$((end - start)) -v q="$qemu_status" 'BEGIN { printf "boot and run: %.1f s (qemu exit %d)\n", ns / 1e9, q }'
if [ "$qemu_status" -eq 124 ]; then
  echo "run-guest.sh: the guest did not finish within ${timeout_s} s; its console:" >&2
  tail -n 40 "$work/console.log" >&2
  exit 1
fi
closing=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$results" | tail -n 1 || true)
if [ -z "$closing" ]; then
  echo "run-guest.sh: no closing line from the guest; its console:" >&2
  tail -n 40 "$work/console.log" >&2
  exit 1
fi
# Every case the plan announced has its result line (nested probes are indented: not counted).
plan=$(sed -n 's/^1\.\.\([0-9]*\)$/\1/p' "$results" | head -n 1)
reported=$(grep -cE '^(not )?ok [0-9]+ ' "$results" || true)
if [ -z "$plan" ] || [ "$reported" != "$plan" ]; then
  echo "run-guest.sh: the guest planned ${plan:-no} cases and reported $reported" >&2
  exit 1
fi
read -r npassed _ nfailed _ <<<"$closing"
[ "$nfailed" -eq 0 ] && [ "$npassed" -gt 0 ]
