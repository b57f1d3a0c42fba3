#!/usr/bin/env bash
# Sequential throughput of a served disk's block device against its
# serving process's image file: 1 GiB read and written with dd (direct
# I/O, 4 MiB blocks), one run each; prints the rates and the ratios.
# Needs root, /dev/fuse and loop devices, and a built tree:
#   bench/nimbusport/served_disk_dd.sh [build folder]
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$src/build}
work=$(mktemp -d /tmp/velmor-dd-XXXXXX)
. "$src/bench/nimbusport/served_common.sh"
host_pid= peer_pid=
cleanup() {
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null || true
  stop_host
  rm -rf "$work"
}
trap cleanup EXIT
head -c $((1 << 30)) /dev/zero | tr '\0' 'x' > "$work/served.img"
start_host
python3 "$src/tests/peers/nimbusport_peer.py" serve "$sock" bench "$work/served.img" --merge > "$work/peer.log" 2>&1 &
peer_pid=$!
dev=$(unit_device)
[ -n "$dev" ] || { echo "no device"; cat "$work/host.log" "$work/peer.log"; exit 1; }
base_read=$(rate if="$work/served.img" of=/dev/null iflag=direct)
dev_read=$(rate if="$dev" of=/dev/null iflag=direct)
base_write=$(rate if=/dev/zero of="$work/served.img" count=256 oflag=direct conv=notrunc)
dev_write=$(rate if=/dev/zero of="$dev" count=256 oflag=direct)
echo "image file: read $base_read MB/s, write $base_write MB/s"
echo "served disk: read $dev_read MB/s, write $dev_write MB/s"
awk -v a="$dev_read" -v b="$base_read" -v c="$dev_write" -v d="$base_write" \
  'BEGIN { printf "ratio to the image file: read %.2f, write %.2f\n", a / b, c / d }'
