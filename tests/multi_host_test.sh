#!/usr/bin/env bash
# The MPI job on several hosts, made on this machine: three network
# namespaces on a private bridge, with loopback-range addresses that reach
# nothing else, started by mpirun through an rsh agent that runs each command
# in its host's namespace (with the host's own name), over one shared file
# system. Each case ends as it should, within its time, with no process left.
# Usage: multi_host_test.sh TRACER_READER TRACER_READER_MPI MAKE_SNAPSHOTS
# Exit status 77: the hosts can't be made here (not root, no namespaces).
set -uo pipefail
reader=$(realpath "$1") job=$(realpath "$2") writer=$(realpath "$3")

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "making network namespaces needs root"
for tool in ip unshare timeout; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done

id=$(( $$ % 200 + 20 ))        # one run's names and subnet
net="127.77.$id"               # loopback range: never routed off this machine
hosts=(trh${id}a trh${id}b trh${id}c)
bridge=trb$id
work=$(mktemp -d /tmp/multi-host-XXXXXX)
chmod 755 "$work"

cleanup() {
  for host in "${hosts[@]}"; do
    ip netns pids "$host" 2>/dev/null | xargs -r kill -9 2>/dev/null
    ip netns del "$host" 2>/dev/null
    rm -rf "/etc/netns/$host"
  done
  ip link del "$bridge" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ip link add "$bridge" type bridge 2>/dev/null || skip "can't make a bridge"
ip link set "$bridge" up
for k in 0 1 2; do
  host=${hosts[$k]}
  ip netns add "$host" || skip "can't make a network namespace"
  ip link add "v$host" type veth peer name "e$host"
  ip link set "e$host" netns "$host"
  ip link set "v$host" master "$bridge" up
  mkdir -p "/etc/netns/$host"
  : >"/etc/netns/$host/resolv.conf"
  {
    echo "127.0.0.1 localhost"
    for j in 0 1 2; do echo "$net.$((j + 11)) ${hosts[$j]}"; done
  } >"/etc/netns/$host/hosts"
  # Keepalive (below, Open MPI's) ends an idle link that is cut; with data
  # in flight TCP retransmits instead, for some 15 minutes by default, and
  # 5 retries end it within some 13 s. The setting is the namespace's own.
  # The host's loopback keeps 127.0.0.1 alone, so that the rest of the
  # range goes over the link; the link must carry loopback-range traffic.
  ip netns exec "$host" sh -e -c "
    sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.default.route_localnet=1
    sysctl -qw net.ipv4.tcp_retries2=5
    ip link set lo up
    ip addr del 127.0.0.1/8 dev lo
    ip addr add 127.0.0.1/32 dev lo
    ip link set e$host up
    sysctl -qw net.ipv4.conf.e$host.route_localnet=1
    ip addr add $net.$((k + 11))/24 dev e$host" || skip "can't set up host $host"
done

# The rsh agent: runs the command in the host's namespace under the host's
# name; a host's hook (bind mounts seen by that host alone) runs first.
cat >"$work/agent" <<EOF
#!/bin/sh
host=\$1; shift
exec ip netns exec "\$host" unshare --uts sh -c '
  hostname "\$0"
  [ -f "$work/hook-\$0" ] && . "$work/hook-\$0"
  exec sh -c "\$*"' "\$host" "\$@"
EOF
chmod 755 "$work/agent"
printf '%s slots=4\n' "${hosts[@]}" >"$work/hostfile"

export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 ASAN_OPTIONS=detect_leaks=0
mca=(--mca plm_rsh_agent "$work/agent" --mca plm_rsh_no_tree_spawn 1
     --mca btl tcp,self --mca btl_tcp_if_include "$net.0/24" --mca oob_tcp_if_include "$net.0/24"
     --mca oob_tcp_keepalive_time 2 --mca oob_tcp_keepalive_intvl 1 --mca oob_tcp_keepalive_probes 2
     --mca orte_tmpdir_base "$work")  # session files of its own: other tests' jobs remove /tmp's

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# Starts the job of $1 tasks from the first host in $work/pair, in the
# background, killed after 50 s; its output in $work/out and $work/err.
start_job() {
  (cd "$work/pair" && exec timeout -s KILL 50 "$work/agent" "${hosts[0]}" \
     mpirun -n "$1" --hostfile "$work/hostfile" --map-by node --bind-to none --oversubscribe \
     "${mca[@]}" "$job" >"$work/out" 2>"$work/err" </dev/null) &
  job_pid=$!
}

# Waits for the job; sets status and seconds.
wait_job() {
  wait "$job_pid"
  status=$?
  seconds=$(awk -v b="$EPOCHREALTIME" -v s="$job_start" 'BEGIN { printf "%.1f", b - s }')
}

# The pid of the job's task on host $1, once it runs.
task_on() {
  local pid
  for _ in $(seq 500); do
    pid=$(ip netns pids "$1" | while read -r p; do
            [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$(basename "$job" | cut -c1-15)" ] && echo "$p"
          done | head -n 1)
    [ -n "$pid" ] && { echo "$pid"; return; }
    sleep 0.02
  done
}

# No process of the job is left on any host, after a grace period.
none_left() {
  for _ in $(seq 100); do
    local left=0
    for host in "${hosts[@]}"; do [ -n "$(ip netns pids "$host")" ] && left=1; done
    [ "$left" -eq 0 ] && return 0
    sleep 0.1
  done
  fail "$1: processes left on the hosts"
  for host in "${hosts[@]}"; do ip netns pids "$host" | xargs -r kill -9; done
}

# $1 case, $2 most seconds, $3 the status wanted (nonzero: any but 0), $4 words
check_end() {
  if [ "$3" = nonzero ]; then
    [ "$status" -ne 0 ] || fail "$1: status 0"
  else
    [ "$status" -eq "$3" ] || fail "$1: status $status, not $3"
  fi
  awk -v s="$seconds" -v m="$2" 'BEGIN { exit !(s <= m) }' || fail "$1: took $seconds s, more than $2"
  if [ -n "${4:-}" ] && ! grep -qF -- "$4" "$work/err"; then
    fail "$1: no \"$4\" on standard error"
    tail -n 20 "$work/err"
  fi
  none_left "$1"
  echo "case $1: status $status in $seconds s"
}

pair() {  # a fresh pair: $@ options of the sample writer
  rm -rf "$work/pair" "$work"/hook-*
  mkdir -p "$work/pair"
  "$writer" --tracers 20000 --dir "$work/pair" --type float64 "$@" >/dev/null
  (cd "$work/pair" && "$reader") >"$work/serial"
}

for form in contiguous chunked; do
  for tasks in 3 5; do
    chunking=()
    [ "$form" = chunked ] && chunking=(--chunk-entries 4096)
    pair --layout "$form" "${chunking[@]}"
    job_start=$EPOCHREALTIME; start_job "$tasks"; wait_job
    check_end "$form at K=$tasks" 30 0
    cmp -s "$work/out" "$work/serial" || fail "$form at K=$tasks: not the serial account"
    # Open MPI's launcher warns when an agent it started has begun before
    # the launcher could give it a process group (a race of its own, under
    # load); anything else the job writes there is a fault.
    grep -v 'plm:rsh: Warning: setpgid(' "$work/err" >"$work/err.job" || true
    [ -s "$work/err.job" ] && { fail "$form at K=$tasks: wrote to standard error"; tail -n 20 "$work/err.job"; }
  done
done

# A task killed: stopped first, so that the job can't end before it.
pair
job_start=$EPOCHREALTIME; start_job 3
victim=$(task_on "${hosts[2]}")
[ -n "$victim" ] && kill -STOP "$victim" && kill -KILL "$victim"
wait_job
check_end "a task killed" 15 nonzero

# A host's link cut while its task is stopped: the keepalive ends the job.
pair
job_start=$EPOCHREALTIME; start_job 3
victim=$(task_on "${hosts[2]}")
[ -n "$victim" ] && kill -STOP "$victim"
ip link set "v${hosts[2]}" down
wait_job
ip link set "v${hosts[2]}" up
[ -n "$victim" ] && kill -CONT "$victim" 2>/dev/null
check_end "a link cut" 25 nonzero "lost communication"

# The second file missing everywhere: one error stack, a report a task.
pair
rm "$work/pair/tracers_016_0.h5"
job_start=$EPOCHREALTIME; start_job 3; wait_job
check_end "a missing file" 15 nonzero "Can't open snapshot file \"tracers_016_0.h5\": it does not exist"
stacks=$(grep -c "HDF5-DIAG: Error detected" "$work/err")
[ "$stacks" -eq 1 ] || fail "a missing file: $stacks HDF5 error stacks, not 1"

# One host sees a copy of the second file cut short inside its last field.
pair
head -c -100 "$work/pair/tracers_016_0.h5" >"$work/cut.h5"
echo "mount --bind $work/cut.h5 $work/pair/tracers_016_0.h5" >"$work/hook-${hosts[2]}"
job_start=$EPOCHREALTIME; start_job 3; wait_job
check_end "a host sees a cut copy" 15 nonzero "is truncated: the file has"
[ "$(grep -c "^=====>" "$work/out")" -lt 24 ] || fail "a host sees a cut copy: a complete account"

# One host sees a copy of the second file with bytes appended after its end.
pair
size=$(stat -c %s "$work/pair/tracers_016_0.h5")
{ cat "$work/pair/tracers_016_0.h5"; head -c 100 /dev/zero; } >"$work/longer.h5"
echo "mount --bind $work/longer.h5 $work/pair/tracers_016_0.h5" >"$work/hook-${hosts[2]}"
job_start=$EPOCHREALTIME; start_job 3; wait_job
check_end "a host sees a longer copy" 15 nonzero \
  "Task 2 sees tracers_016_0.h5 with $((size + 100)) bytes, task 0 with $size: the hosts do not see one copy of the file"
grep -q "23.000000" "$work/out" && fail "a host sees a longer copy: the run ended as if all was well"

# One host sees another first file, with fewer tracers.
pair
mkdir -p "$work/other"
"$writer" --tracers 15000 --dir "$work/other" --type float64 >/dev/null
echo "mount --bind $work/other/tracers_015_0.h5 $work/pair/tracers_015_0.h5" >"$work/hook-${hosts[2]}"
job_start=$EPOCHREALTIME; start_job 3; wait_job
check_end "a host sees another first file" 15 nonzero "the hosts do not see one copy of the file"
grep -q "^=====>" "$work/out" && fail "a host sees another first file: values printed"

[ "$failures" -eq 0 ] && echo "all cases passed"
exit $((failures > 0))
