#!/usr/bin/env bash
# CPU and memory of `hopwatch ping --hops` watching 16 destinations 8 hops away at one round a
# second, beside 16 `mtr --report` processes over the same paths in the same run.
#
#   bench/hops_vs_mtr.sh [BUILD_DIR] [SECONDS] [WARM_UP_SECONDS]
#
# The network: two client namespaces (one per tool, so neither raw socket sees the other's answers)
# on a bridge with r1, a line of routers r1 ... r7, and the destination namespace holding the 16
# addresses: hop 8. CPU is on-CPU time of every thread (schedstat) over the same window; Hopwatch's
# resident memory is sampled every 30 s (flat means the last sample is within 1 MiB of the first
# after the first minute). Needs root.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
seconds=${2:-600}
warm_up=${3:-15}
hopwatch=$build/src/hopwatch
[ -x "$hopwatch" ] || { echo "build the hopwatch target first ($hopwatch)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root for network namespaces" >&2; exit 1; }
command -v mtr >/dev/null || { echo "mtr is missing (run scripts/bootstrap)" >&2; exit 1; }

work=$(mktemp -d)
tag="hwhm$$"
nodes="c1 c2 w r1 r2 r3 r4 r5 r6 r7 d"
pids=()
cleanup()
{
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    for node in $nodes; do ip netns delete "$tag$node" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
for node in $nodes; do
    ip netns add "$tag$node"
    ip -n "$tag$node" link set lo up
    ip netns exec "$tag$node" sh -c 'echo 0 >/proc/sys/net/ipv4/icmp_ratelimit; echo 1 >/proc/sys/net/ipv4/ip_forward'
done
# Clients and r1 on a bridge: 10.77.0.0/24; router i to i+1: 10.77.i.0/24; the destinations 10.78.0.1-16.
ip -n "${tag}w" link add name br0 type bridge
ip -n "${tag}w" link set br0 up
for node in c1 c2 r1; do
    ip link add name up0 netns "$tag$node" type veth peer name "$node" netns "${tag}w"
    ip -n "${tag}w" link set "$node" master br0
    ip -n "${tag}w" link set "$node" up
    ip -n "$tag$node" link set up0 up
done
ip -n "${tag}c1" addr add 10.77.0.2/24 dev up0
ip -n "${tag}c2" addr add 10.77.0.3/24 dev up0
ip -n "${tag}r1" addr add 10.77.0.1/24 dev up0
ip -n "${tag}c1" route add default via 10.77.0.1
ip -n "${tag}c2" route add default via 10.77.0.1
previous=r1
for i in 1 2 3 4 5 6 7; do
    next=$([ "$i" -lt 7 ] && echo "r$((i + 1))" || echo d)
    ip link add name down0 netns "$tag$previous" type veth peer name up1 netns "$tag$next"
    ip -n "$tag$previous" addr add "10.77.$i.1/24" dev down0
    ip -n "$tag$next" addr add "10.77.$i.2/24" dev up1
    ip -n "$tag$previous" link set down0 up
    ip -n "$tag$next" link set up1 up
    ip -n "$tag$previous" route add 10.78.0.0/24 via "10.77.$i.2" 2>/dev/null || true
    ip -n "$tag$next" route add default via "10.77.$i.1"
    previous=$next
done
for i in $(seq 1 16); do ip -n "${tag}d" addr add "10.78.0.$i/32" dev lo; done
hosts=$(seq -f '10.78.0.%g' 1 16)
until ip netns exec "${tag}c1" ping -c1 -W1 10.78.0.16 >/dev/null 2>&1; do sleep 0.1; done

mkdir -p "$work/data/Hopwatch by vorn" "$work/run" "$work/out"
chmod 700 "$work/run"
echo "{\"output_folder\": \"$work/out\"}" >"$work/data/Hopwatch by vorn/settings.json"
export LOCALAPPDATA=$work/data XDG_RUNTIME_DIR=$work/run PATH=$here/../tests/fixtures/cli/bin:$PATH
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

usage()
{
    local ns=0 p t
    for p in "$@"; do
        for t in /proc/"$p"/task/*; do
            [ -r "$t/schedstat" ] && ns=$((ns + $(cut -d' ' -f1 "$t/schedstat")))
        done
    done
    echo "$ns"
}
rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }

rounds=$((seconds + warm_up + 30))
ip netns exec "${tag}c1" "$hopwatch" ping --hops --no-public-info --no-gateway --no-lan --no-dns --no-save \
    -c "$rounds" $hosts >"$work/hopwatch.txt" 2>&1 &
ours=$!
pids+=("$ours")
theirs=()
for host in $hosts; do
    ip netns exec "${tag}c2" mtr --report -n -c "$rounds" -i 1 "$host" >"$work/mtr-$host.txt" 2>&1 &
    theirs+=("$!")
    pids+=("$!")
done
sleep "$warm_up"
o0=$(usage "$ours")
t0=$(usage "${theirs[@]}")
memory=()
for ((elapsed = 0; elapsed < seconds; elapsed += 30)); do
    memory+=("$(rss_kib "$ours")")
    sleep $((seconds - elapsed < 30 ? seconds - elapsed : 30))
done
memory+=("$(rss_kib "$ours")")
o1=$(usage "$ours")
t1=$(usage "${theirs[@]}")

echo "16 destinations x 8 hops, one round a second, ${seconds} s after ${warm_up} s, % of one core:"
awk -v a=$((o1 - o0)) -v b=$((t1 - t0)) -v s="$seconds" 'BEGIN {
    printf "hopwatch ping --hops:        %8.3f\n16 mtr --report (anchor):    %8.3f\nratio:                       %8.2f\n",
        100 * a / 1e9 / s, 100 * b / 1e9 / s, (b > 0 ? a / b : 0) }'
echo "hopwatch resident memory every 30 s (KiB): ${memory[*]}"
first=${memory[2]:-${memory[0]}}
last=${memory[-1]}
echo "growth after the first minute: $(( (last - first) )) KiB"
