#!/usr/bin/env bash
# Probe CPU of `hopwatch ping` for 1, 16 and 64 hosts at one probe a second, beside one `fping -l`
# and one iputils `ping` per host over the same hosts in the same run, each tool in a network
# namespace of its own (raw ICMP sockets of one namespace would all see every tool's replies).
#
#   bench/probe_cpu.sh [BUILD_DIR] [SECONDS] [WARM_UP_SECONDS] [COUNTS]
#
# Every tool prints a line per reply, as Hopwatch does. CPU is the on-CPU time of every thread (schedstat, ns) over the same window after the warm-up;
# wake-ups are the voluntary context switches in that window. Needs root.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
seconds=${2:-60}
warm_up=${3:-10}
counts=${4:-1 16 64}
hopwatch=$build/src/hopwatch
[ -x "$hopwatch" ] || { echo "build the hopwatch target first ($hopwatch)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root for network namespaces" >&2; exit 1; }
for tool in ping fping; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (run scripts/bootstrap)" >&2; exit 1; }
done

work=$(mktemp -d)
tag="hwpc$$"
pids=()
cleanup()
{
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    for ns in a b c; do ip netns delete "$tag$ns" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
for ns in a b c; do
    ip netns add "$tag$ns"
    ip -n "$tag$ns" link set lo up
done
mkdir -p "$work/data/Hopwatch by vorn" "$work/run" "$work/out"
chmod 700 "$work/run"
echo "{\"output_folder\": \"$work/out\"}" >"$work/data/Hopwatch by vorn/settings.json"
export LOCALAPPDATA=$work/data XDG_RUNTIME_DIR=$work/run PATH=$here/../tests/fixtures/cli/bin:$PATH
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

# On-CPU ns and voluntary switches of every thread of the given processes: "NS SWITCHES".
usage()
{
    local ns=0 sw=0 p t
    for p in "$@"; do
        for t in /proc/"$p"/task/*; do
            [ -r "$t/schedstat" ] || continue
            ns=$((ns + $(cut -d' ' -f1 "$t/schedstat")))
            sw=$((sw + $(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status")))
        done
    done
    echo "$ns $sw"
}

printf '%-6s %-22s %10s %10s %12s\n' hosts tool "% core" "wake-ups/s" "vs anchor"
for n in $counts; do
    hosts=$(seq -f '127.0.0.%g' 1 "$n")
    ip netns exec "${tag}a" "$hopwatch" ping --no-public-info --no-gateway --no-lan --no-dns --no-save $hosts \
        >/dev/null 2>&1 &
    ours=$!
    pids+=("$ours")
    ip netns exec "${tag}b" fping -l -p 1000 -t 1000 $hosts >/dev/null 2>&1 &
    fping=$!
    pids+=("$fping")
    iputils=()
    for host in $hosts; do
        ip netns exec "${tag}c" ping -i 1 "$host" >/dev/null 2>&1 &
        iputils+=("$!")
        pids+=("$!")
    done
    sleep "$warm_up"
    read -r o0 os0 < <(usage "$ours")
    read -r f0 fs0 < <(usage "$fping")
    read -r i0 is0 < <(usage "${iputils[@]}")
    sleep "$seconds"
    read -r o1 os1 < <(usage "$ours")
    read -r f1 fs1 < <(usage "$fping")
    read -r i1 is1 < <(usage "${iputils[@]}")
    kill -INT "$ours" "$fping" "${iputils[@]}" 2>/dev/null || true
    wait "$ours" "$fping" "${iputils[@]}" 2>/dev/null || true
    row()
    {
        awk -v n="$n" -v tool="$1" -v ns="$2" -v sw="$3" -v anchor="$4" -v s="$seconds" 'BEGIN {
            ratio = anchor > 0 && tool ~ /^hopwatch/ ? sprintf("%.2f", ns / anchor) : "";
            printf "%-6s %-22s %10.3f %10.1f %12s\n", n, tool, 100 * ns / 1e9 / s, sw / s, ratio }'
    }
    row "fping (anchor)" $((f1 - f0)) $((fs1 - fs0)) 0
    row "$n iputils ping (anchor)" $((i1 - i0)) $((is1 - is0)) 0
    row "hopwatch vs fping" $((o1 - o0)) $((os1 - os0)) $((f1 - f0))
    row "hopwatch vs iputils" $((o1 - o0)) $((os1 - os0)) $((i1 - i0))
done
