#!/usr/bin/env bash
# Measures Hopwatch's echo round trips beside iputils ping, both running at the same time
# against the same target, and prints the median of each and their difference.
#
#   bench/rtt_vs_ping.sh [BUILD_DIR] [COUNT]
#
# Targets: 127.0.0.1 (raw socket when run as root), and the netlab server two hops away
# through a router, once over a raw socket and once over an ICMP datagram socket. Traffic
# stays on loopback and in namespaces this script creates. Needs root for the namespaces.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
count=${2:-200}
probe=$build/bench/ping_rtt_probe
netlab=$here/../tests/netlab/netlab.sh
interval_ms=200
[ -x "$probe" ] || { echo "build the ping_rtt_probe target first ($probe)" >&2; exit 1; }
command -v ping >/dev/null || { echo "iputils ping is missing" >&2; exit 1; }

work=$(mktemp -d)
lab="rttb$$"
cleanup()
{
    "$netlab" down "$lab" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

# Median, 90th percentile and maximum of the numbers in a file, in microseconds.
stats()
{
    sort -g "$1" | awk '{ v[NR] = $1 * 1000 } END {
        if (NR == 0) { print "none"; exit }
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.1f %.1f %.1f %d\n", m, v[int(NR * 0.9 + 0.5)], v[NR], NR }'
}

# compare LABEL TARGET [ip netns exec NS]
compare()
{
    local label=$1 target=$2
    shift 2
    "$@" "$probe" "$target" "$count" "$interval_ms" >"$work/ours.raw" 2>"$work/ours.err" &
    local ours=$!
    "$@" ping -n -s 32 -i "0.$((interval_ms / 100))" -c "$count" "$target" >"$work/ping.raw" 2>&1 || true
    wait
    wait "$ours" || { cat "$work/ours.err" >&2; return 1; }
    grep -E '^[0-9.]+$' "$work/ours.raw" >"$work/ours" || true
    sed -n 's/.* time=\([0-9.]*\) ms.*/\1/p' "$work/ping.raw" >"$work/ping" || true
    read -r om op9 omax on <<<"$(stats "$work/ours")"
    read -r pm pp9 pmax pn <<<"$(stats "$work/ping")"
    printf '%-28s %-9s ours median %7.1f us p90 %7.1f max %8.1f (n=%s) | ping median %7.1f us p90 %7.1f max %8.1f (n=%s) | difference %+6.1f us\n' \
        "$label" "$(sed -n 's/^socket: //p' "$work/ours.err")" "$om" "$op9" "$omax" "$on" "$pm" "$pp9" "$pmax" "$pn" \
        "$(awk -v a="$om" -v b="$pm" 'BEGIN { print a - b }')"
}

echo "$count probes each, ${interval_ms} ms apart, ours and iputils ping at the same time"
compare "loopback 127.0.0.1" 127.0.0.1

if [ "$(id -u)" -eq 0 ] && "$netlab" up "$lab" >/dev/null 2>&1; then
    compare "netlab 198.51.100.2" 198.51.100.2 ip netns exec "$lab-c"
    # Let root's group use ICMP datagram sockets in the client namespace only.
    ip netns exec "$lab-c" sh -c 'echo "0 0" > /proc/sys/net/ipv4/ping_group_range'
    compare "netlab 198.51.100.2" 198.51.100.2 ip netns exec "$lab-c"
else
    echo "netlab skipped (needs root and iproute2)" >&2
fi
