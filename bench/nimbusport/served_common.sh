# Shared by the served-disk benchmarks (sourced): the adapter host on a
# machine root of its own, the loop device of a served unit, dd's rate.
# Expects $work, $build; sets host_pid.

# Starts the built host on $work/machine and waits for its control socket.
start_host() {
  mkdir -p "$work/machine"
  VELMOR_MACHINE_ROOT=$work/machine "$build/nimbusport/nimbusport" > "$work/host.log" 2>&1 &
  host_pid=$!
  sock=$work/machine/storport/nimbusport.sock
  for _ in $(seq 100); do [ -S "$sock" ] && return 0; sleep 0.1; done
  echo "the adapter host did not start"; cat "$work/host.log"; return 1
}

stop_host() {
  [ -n "${host_pid:-}" ] && kill -TERM "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null || true
  host_pid=
}

# The loop device of the host's first unit; empty when none comes up.
unit_device() {
  local dev=
  for _ in $(seq 100); do
    dev=$(losetup --list --noheadings --output NAME,BACK-FILE | awk -v f="$work/machine/storport/disks/lun0" '$2 == f {print $1}')
    [ -n "$dev" ] && break
    sleep 0.1
  done
  echo "$dev"
}

rate() {  # dd's rate in MB/s
  dd "$@" bs=4M 2>&1 | awk '/copied/ {print $(NF-1) * ($NF == "GB/s" ? 1000 : 1)}'
}
