#!/usr/bin/env bash
# The acceptance run of the outage log: a ping of the netlab server for DURATION seconds with
# the router dropping everything it forwards for DROP seconds in the middle. Prints the outages
# the JSON document lists per target, with the drop as the script timed it beside them.
#
#   bench/ping_outage.sh [BUILD_DIR] [DURATION] [DROP]      (defaults: build 60 10)
#
# Traffic stays in network namespaces this script creates. Needs root.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
duration=${2:-60}
drop=${3:-10}
hopwatch=$build/src/hopwatch
netlab=$here/../tests/netlab/netlab.sh
server=198.51.100.2
[ -x "$hopwatch" ] || { echo "build the hopwatch target first ($hopwatch)" >&2; exit 1; }

work=$(mktemp -d)
lab="outb$$"
cleanup()
{
    "$netlab" down "$lab" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

"$netlab" up "$lab" >/dev/null
ip netns exec "$lab-c" "$hopwatch" ping --json --duration "$duration" --no-public-info --no-dns --no-lan \
    -o "$work" "$server" >"$work/ping.json" 2>"$work/live.txt" &
pid=$!
sleep $(( (duration - drop) / 2 ))
drop_start=$(date +%s.%N)
"$netlab" loss "$lab" 100
sleep "$drop"
"$netlab" loss "$lab" 0
drop_end=$(date +%s.%N)
wait "$pid"

python3 - "$work/ping.json" "$drop_start" "$drop_end" <<'PY'
import json, sys
document = json.load(open(sys.argv[1]))
print(f"drop as timed by the script: {float(sys.argv[3]) - float(sys.argv[2]):.2f} s")
for target in document["targets"]:
    name = ("gateway " if target["gateway"] else "") + target["host"]
    stats = target["statistics"]
    print(f"{name}: sent {stats['sent']}, lost {stats['lost']}, outages {len(target['outages'])}")
    for outage in target["outages"]:
        end = "still down" if outage["still_down"] else outage["end"]
        print(f"    {outage['start']} to {end}: {outage['seconds']} s, {outage['probes_lost']} probes lost")
PY
grep -h -A20 -- '-Outages-' "$work"/*.txt | tail -n +3
