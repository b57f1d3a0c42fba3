#!/usr/bin/env bash
# A served unit over a network-block-device export against nbdcopy of the
# same export, in one run: 1 GiB written, then read, with dd (direct I/O,
# 4 MiB blocks) through the loop device of a unit that served_nbd_unit
# answers from a qemu-nbd export on 127.0.0.1, and the same bytes copied
# into and out of that export with nbdcopy. Two rounds; the better of each
# is kept. Prints the rates and the ratios (target: 0.40 or more), and
# those to nbdcopy with one connection and one request in flight, the way
# a served unit's loop asks the export.
# Needs root, /dev/fuse and loop devices, qemu-nbd and nbdcopy, a built
# tree (nimbusport, served_nbd_unit) and about 3 GiB in /tmp:
#   bench/nimbusport/served_nbd_dd.sh [build folder]
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$src/build}
work=$(mktemp -d /tmp/velmor-nbddd-XXXXXX)
. "$src/bench/nimbusport/served_common.sh"
nbd_pid= unit_pid=
cleanup() {
  [ -n "$unit_pid" ] && kill -TERM "$unit_pid" 2>/dev/null && wait "$unit_pid" 2>/dev/null || true
  stop_host
  [ -n "$nbd_pid" ] && kill "$nbd_pid" 2>/dev/null && wait "$nbd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
size=$((1 << 30))
head -c $size /dev/zero | tr '\0' 'x' > "$work/source.img"
truncate -s $size "$work/export.img"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
qemu-nbd -f raw -x bench -b 127.0.0.1 -p "$port" -t -e 8 "$work/export.img" > "$work/nbd.log" 2>&1 &
nbd_pid=$!
uri=nbd://127.0.0.1:$port/bench
for _ in $(seq 100); do nbdinfo --size "$uri" > /dev/null 2>&1 && break; sleep 0.1; done
start_host
VELMOR_MACHINE_ROOT=$work/machine "$build/bench/nimbusport/served_nbd_unit" "$uri" bench-unit $((size >> 20)) \
  > "$work/unit.log" 2>&1 &
unit_pid=$!
dev=$(unit_device)
[ -n "$dev" ] || { echo "no device"; cat "$work/host.log" "$work/unit.log"; exit 1; }

seconds() {  # the run time of the command, in seconds
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? a : b) }'; }
mb() { awk -v s="$1" -v n="$size" 'BEGIN { printf "%.1f", n / s / 1e6 }'; }

dd_w=1e9 dd_r=1e9 copy_w=1e9 copy_r=1e9 one_w=1e9 one_r=1e9
for round in 1 2; do
  dd_w=$(best "$dd_w" "$(seconds dd if="$work/source.img" of="$dev" bs=4M oflag=direct conv=fsync)")
  dd_r=$(best "$dd_r" "$(seconds dd if="$dev" of=/dev/null bs=4M iflag=direct)")
  copy_w=$(best "$copy_w" "$(seconds nbdcopy --flush "$work/source.img" "$uri")")
  copy_r=$(best "$copy_r" "$(seconds nbdcopy "$uri" null:)")
  # One connection and one request at a time, as a served unit asks.
  one_w=$(best "$one_w" "$(seconds nbdcopy --connections=1 --requests=1 --flush "$work/source.img" "$uri")")
  one_r=$(best "$one_r" "$(seconds nbdcopy --connections=1 --requests=1 "$uri" null:)")
done
cmp -s "$work/source.img" "$work/export.img" && equal=1 || equal=0
echo "nbdcopy of the export: write $(mb "$copy_w") MB/s, read $(mb "$copy_r") MB/s"
echo "nbdcopy, one request in flight: write $(mb "$one_w") MB/s, read $(mb "$one_r") MB/s"
echo "dd through the served unit: write $(mb "$dd_w") MB/s, read $(mb "$dd_r") MB/s"
awk -v a="$dd_w" -v b="$copy_w" -v c="$dd_r" -v d="$copy_r" \
  'BEGIN { printf "ratio to nbdcopy: write %.2f, read %.2f\n", b / a, d / c }'
awk -v a="$dd_w" -v b="$one_w" -v c="$dd_r" -v d="$one_r" \
  'BEGIN { printf "ratio to nbdcopy with one request in flight: write %.2f, read %.2f\n", b / a, d / c }'
echo "export equals the source: $equal"
