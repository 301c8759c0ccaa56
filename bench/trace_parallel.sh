#!/usr/bin/env bash
# Wall time of `hopwatch trace -j JOBS` of destinations that do not answer, beside the same commands
# (nslookup, ICMP and TCP traceroute per destination, the two public-IP requests) all started at once
# by hand as the anchor, measured in the same run.
#
#   bench/trace_parallel.sh [BUILD_DIR] [JOBS] [ROUNDS] [COUNTS]
#
# JOBS defaults to 8, ROUNDS (A B A B ... per count, medians reported) to 3, COUNTS to "16 64"; the
# 64-destination count runs one round. With WITH_ONE_AT_A_TIME=1 the one-at-a-time schedule (-j 1)
# of the first count is timed too (about 6 s per destination).
#
# Everything runs in a test network (tests/netlab/netlab.sh) whose router sends 203.0.113.0/24 to a
# blackhole, so every probe waits out its time-out; the public-IP services are local stand-ins that
# refuse the connection. Each case is timed with TCP traceroutes on and with --no-tcp. Needs root.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
jobs=${2:-8}
rounds=${3:-3}
counts=${4:-16 64}
hopwatch=$build/src/hopwatch
[ -x "$hopwatch" ] || { echo "build the hopwatch target first ($hopwatch)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root for network namespaces" >&2; exit 1; }
for tool in traceroute nslookup curl; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

name="hwtp$$$RANDOM"
netlab=$here/../tests/netlab/netlab.sh
work=$(mktemp -d)
cleanup()
{
    "$netlab" down "$name" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
"$netlab" up "$name" >/dev/null
client="$name-c"
ip -n "$name-r" route add blackhole 203.0.113.0/24

stand_in=http://192.0.2.1:9
mkdir -p "$work/data/Hopwatch by vorn" "$work/out"
cat >"$work/data/Hopwatch by vorn/settings.json" <<EOF
{"output_folder": "$work/out", "public_ip_info_url": "$stand_in/json", "public_ip_plain_url": "$stand_in/"}
EOF
export LOCALAPPDATA=$work/data
unset DISPLAY WAYLAND_DISPLAY

destinations() { seq -f '203.0.113.%g' 1 "$1"; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# hopwatch trace -j JOBS [--no-tcp] of COUNT destinations.
ours()
{
    local count=$1 tcp=$2 job_count=$3 start
    local flags=(-j "$job_count")
    [ "$tcp" = on ] && flags+=(--tcp) || flags+=(--no-tcp)
    start=$(now)
    ip netns exec "$client" "$hopwatch" trace "${flags[@]}" $(destinations "$count") >/dev/null 2>"$work/err" ||
        { cat "$work/err" >&2; exit 1; }
    elapsed "$start" "$(now)"
}

# The same commands, every one started at once.
theirs()
{
    local count=$1 tcp=$2 start address
    start=$(now)
    (
        ip netns exec "$client" curl --silent --show-error --fail --max-time 15 "$stand_in/json" >/dev/null 2>&1 &
        ip netns exec "$client" curl --silent --show-error --fail --max-time 15 "$stand_in/" >/dev/null 2>&1 &
        for address in $(destinations "$count"); do
            ip netns exec "$client" nslookup "$address" >/dev/null 2>&1 &
            ip netns exec "$client" traceroute -n -w 1 "$address" >/dev/null 2>&1 &
            if [ "$tcp" = on ]; then
                ip netns exec "$client" traceroute -T -p 443 -n -w 1 "$address" >/dev/null 2>&1 &
            fi
        done
        wait
    )
    elapsed "$start" "$(now)"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "Destinations that do not answer (blackholed in a test network), wall seconds, medians:"
first=1
for count in $counts; do
    n=$rounds
    [ "$first" = 1 ] || n=1
    for tcp in off on; do
        ours_times=() theirs_times=()
        for _ in $(seq "$n"); do
            ours_times+=("$(ours "$count" "$tcp" "$jobs")")
            theirs_times+=("$(theirs "$count" "$tcp")")
        done
        a=$(printf '%s\n' "${ours_times[@]}" | median)
        b=$(printf '%s\n' "${theirs_times[@]}" | median)
        printf '%3d destinations, TCP %-3s  hopwatch -j %-2s %7.2f   by hand (anchor) %6.2f   ratio %s   (%d round(s))\n' \
            "$count" "$tcp" "$jobs" "$a" "$b" "$(ratio "$a" "$b")" "$n"
        if [ "$first" = 1 ] && [ "${WITH_ONE_AT_A_TIME:-0}" = 1 ]; then
            c=$(ours "$count" "$tcp" 1)
            printf '%3d destinations, TCP %-3s  hopwatch -j 1  %7.2f   ratio %s\n' "$count" "$tcp" "$c" "$(ratio "$c" "$b")"
        fi
    done
    first=0
done
