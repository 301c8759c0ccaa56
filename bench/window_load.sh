#!/usr/bin/env bash
# The window's CPU during a 64-host ping of loopback addresses with the web server on and with it
# off (the anchor), A B A B in the same run, no browser connected; or, with MEMORY_MINUTES set, its
# resident memory over that many minutes of one such ping, sampled every minute.
#
#   bench/window_load.sh [BUILD_DIR] [ROUNDS] [WARM_UP_SECONDS] [SECONDS]
#   MEMORY_MINUTES=20 SERVER=on bench/window_load.sh [BUILD_DIR]
#
# Each window runs offscreen in a network namespace of its own with only loopback up. Needs root.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
rounds=${2:-3}
warm_up=${3:-20}
seconds=${4:-40}
program=$build/bench/window_load
[ -x "$program" ] || { echo "build the window_load target first ($program)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root for a network namespace" >&2; exit 1; }

ns="hwwl$$"
cleanup() { ip netns delete "$ns" 2>/dev/null || true; }
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
unset DISPLAY WAYLAND_DISPLAY

run() { ip netns exec "$ns" "$program" "$@"; }

if [ -n "${MEMORY_MINUTES:-}" ]; then
    server=${SERVER:-on}
    echo "window memory during a 64-host ping, web server $server (minute, RSS, anonymous, file-backed MiB):"
    run "$server" 0 $(( MEMORY_MINUTES * 60 )) 60 | awk '
        /^rss_kib/ {
            minute = int($2 / 60 + 0.5); mib[minute] = $3 / 1024; anon[minute] = $4 / 1024
            printf "%3d %7.1f %7.1f %7.1f\n", minute, $3 / 1024, $4 / 1024, $5 / 1024
        }
        END {
            last = 0; for (m in mib) if (m + 0 > last) last = m + 0
            for (n = 11; n <= last; n += last - 11 > 0 ? last - 11 : 1) {
                printf "growth minute 1 to %d: %.2f MiB (anonymous %.2f MiB)\n", n, mib[n] - mib[1], anon[n] - anon[1]
                if (n == last) break
            }
        }'
    exit 0
fi

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
cpu() { run "$1" "$warm_up" "$seconds" | awk '/^cpu_percent/ { print $2 }'; }
off=() on=()
for _ in $(seq "$rounds"); do
    off+=("$(cpu off)")
    on+=("$(cpu on)")
done
a=$(printf '%s\n' "${off[@]}" | median)
b=$(printf '%s\n' "${on[@]}" | median)
echo "window CPU, 64-host ping, no browser, % of one core over ${seconds} s after ${warm_up} s (medians of $rounds):"
echo "  web server off (anchor): $a   [${off[*]}]"
echo "  web server on:           $b   [${on[*]}]"
awk -v a="$a" -v b="$b" 'BEGIN { printf "  ratio on/off: %.2f\n", b / a }'
