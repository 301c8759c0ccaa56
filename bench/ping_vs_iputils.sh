#!/usr/bin/env bash
# CPU time of `hopwatch ping` of 64 hosts at one probe a second, beside 64 iputils `ping` processes
# probing the same hosts at the same time as the anchor.
#
#   bench/ping_vs_iputils.sh [BUILD_DIR] [SECONDS] [WARM_UP_SECONDS]
#
# Everything runs in a network namespace with only loopback up (the hosts are 127.0.0.1-64), with a
# private data folder. Both are measured over the same window after the warm-up, from utime + stime
# of every process (all threads). Needs root.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
seconds=${2:-60}
warm_up=${3:-10}
hopwatch=$build/src/hopwatch
[ -x "$hopwatch" ] || { echo "build the hopwatch target first ($hopwatch)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root for a network namespace" >&2; exit 1; }
command -v ping >/dev/null || { echo "iputils ping is missing" >&2; exit 1; }

work=$(mktemp -d)
ns="hwpi$$"
pids=()
cleanup()
{
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    ip netns delete "$ns" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
mkdir -p "$work/data/Hopwatch by vorn" "$work/run" "$work/out"
chmod 700 "$work/run"
echo "{\"output_folder\": \"$work/out\"}" >"$work/data/Hopwatch by vorn/settings.json"
export LOCALAPPDATA=$work/data XDG_RUNTIME_DIR=$work/run PATH=$here/../tests/fixtures/cli/bin:$PATH
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

# utime + stime in clock ticks of the given processes.
cpu_ticks() { for p in "$@"; do awk '{ print $14 + $15 }' "/proc/$p/stat"; done | awk '{ s += $1 } END { print s + 0 }'; }
hosts=$(seq -f '127.0.0.%g' 1 64)

ip netns exec "$ns" "$hopwatch" ping --no-public-info --no-gateway --no-lan --no-dns $hosts >/dev/null 2>&1 &
ours=$!
pids+=("$ours")
theirs=()
for host in $hosts; do
    ip netns exec "$ns" ping -i 1 "$host" >/dev/null 2>&1 &
    theirs+=("$!")
    pids+=("$!")
done
sleep "$warm_up"
our_before=$(cpu_ticks "$ours")
their_before=$(cpu_ticks "${theirs[@]}")
sleep "$seconds"
our_cpu=$(( $(cpu_ticks "$ours") - our_before ))
their_cpu=$(( $(cpu_ticks "${theirs[@]}") - their_before ))
kill -INT "$ours"
wait "$ours" || true

hz=$(getconf CLK_TCK)
percent() { awk -v t="$1" -v s="$seconds" -v hz="$hz" 'BEGIN { printf "%.2f", 100 * t / hz / s }'; }
echo "64 hosts, 1 probe a second each, ${seconds} s after ${warm_up} s, % of one core:"
echo "hopwatch ping:                   $(percent "$our_cpu") ($our_cpu ticks)"
echo "64 iputils ping (anchor):        $(percent "$their_cpu") ($their_cpu ticks)"
awk -v a="$our_cpu" -v b="$their_cpu" 'BEGIN { if (b > 0) printf "ratio:                           %.2f\n", a / b }'
