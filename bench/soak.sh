#!/usr/bin/env bash
# Long-run soak: a 64-host `hopwatch ping` against the netlab, with loss (nftables) and delay
# (netem, when the kernel has it) on the router, for SOAK_SECONDS (default 600). Samples resident
# memory, open descriptors and CPU time every 10 s, then checks the JSON document: every probe is
# accounted for per host (one sample per probe sent, replies plus time-outs equal probes sent).
# Prints memory and descriptor growth per hour (least squares over the samples after the first
# quarter, when the kept samples have reached their bounds) and the CPU share. Last, the chart history
# takes every sample and its windows at the start, middle and end must answer with them (soak_history).
#
#   bench/soak.sh [BUILD_DIR]      (SOAK_SECONDS=600, SOAK_LOSS=5 percent, SOAK_DELAY_MS=20)
#
# Traffic stays in network namespaces this script creates. Needs root.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
seconds=${SOAK_SECONDS:-600}
loss=${SOAK_LOSS:-5}
delay=${SOAK_DELAY_MS:-20}
hopwatch=$build/src/hopwatch
netlab=$here/../tests/netlab/netlab.sh
[ -x "$hopwatch" ] || { echo "build the hopwatch target first ($hopwatch)" >&2; exit 1; }
[ -x "$build/bench/soak_history" ] || { echo "build the soak_history target first" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root for network namespaces" >&2; exit 1; }

work=$(mktemp -d)
lab="soak$$"
pid=
cleanup()
{
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    "$netlab" down "$lab" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

"$netlab" up "$lab" >/dev/null
# 64 server addresses behind the router: 198.51.100.2 and .3 from the netlab, then .10 to .71.
hosts="198.51.100.2,198.51.100.3"
for i in $(seq 10 71); do
    ip -n "$lab-s" addr add "198.51.100.$i/24" dev sr0
    hosts+=",198.51.100.$i"
done
"$netlab" loss "$lab" "$loss"
if ip netns exec "$lab-r" tc qdisc add dev rs0 root netem delay "${delay}ms" 2>/dev/null; then
    echo "loss ${loss} %, delay ${delay} ms on the router"
else
    echo "loss ${loss} %; no delay (netem is not available)"
fi

mkdir -p "$work/data" "$work/run" "$work/out"
chmod 700 "$work/run"
export LOCALAPPDATA=$work/data XDG_RUNTIME_DIR=$work/run
ip netns exec "$lab-c" "$hopwatch" ping --json --duration "$seconds" --no-public-info --no-dns --no-lan \
    -o "$work/out" "$hosts" >"$work/ping.json" 2>"$work/live.txt" &
pid=$!

ticks=$(getconf CLK_TCK)
start=$(date +%s.%N)
: >"$work/samples"
while kill -0 "$pid" 2>/dev/null; do
    now=$(date +%s.%N)
    rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || break
    cpu=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null) || break
    fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
    threads=$(awk '/^Threads/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || break
    [ -n "$rss" ] && awk -v t="$now" -v s="$start" -v rest="$rss $cpu $fds $threads" 'BEGIN { print t - s, rest }' >>"$work/samples"
    sleep 10
done
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || { echo "hopwatch ping ended with $status" >&2; tail -20 "$work/live.txt" >&2; exit 1; }

check=0
python3 - "$work/samples" "$work/ping.json" "$ticks" "$work/out" <<'PY' || check=$?
import json, os, sys

samples = [list(map(float, line.split())) for line in open(sys.argv[1]) if line.strip()]
ticks = float(sys.argv[3])
if len(samples) < 4:
    sys.exit("too few samples for a trend; run longer")

def slope(points):
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    den = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / den if den else 0.0

steady = samples[len(samples) // 4:]
rss_growth = slope([(s[0], s[1]) for s in steady]) * 3600 / 1024  # MB per hour
fd_growth = slope([(s[0], s[3]) for s in steady]) * 3600
elapsed = samples[-1][0] - samples[0][0]
cpu_share = (samples[-1][2] - samples[0][2]) / ticks / elapsed * 100 if elapsed > 0 else 0.0
print(f"samples: {len(samples)} over {elapsed:.0f} s")
print(f"resident memory: first {samples[0][1] / 1024:.1f} MB, last {samples[-1][1] / 1024:.1f} MB, "
      f"peak {max(s[1] for s in samples) / 1024:.1f} MB")
print(f"memory growth: {rss_growth:+.2f} MB per hour (after the first quarter)")
print(f"descriptors: first {samples[0][3]:.0f}, last {samples[-1][3]:.0f}, growth {fd_growth:+.1f} per hour")
print(f"threads: first {samples[0][4]:.0f}, last {samples[-1][4]:.0f}")
print(f"CPU share: {cpu_share:.2f} % of one core")

document = json.load(open(sys.argv[2]))
faults = 0
sent_total = received_total = 0
for target in document["targets"]:
    stats = target["statistics"]
    samples_of = target["samples"]
    replies = sum(1 for s in samples_of if s["rtt_ms"] is not None)
    timeouts = sum(1 for s in samples_of if s["rtt_ms"] is None)
    sequences = [s["sequence"] for s in samples_of]
    sent_total += stats["sent"]
    received_total += stats["received"]
    problems = []
    if len(samples_of) != stats["sent"]:
        problems.append(f"{len(samples_of)} samples for {stats['sent']} probes sent")
    if replies != stats["received"] or replies + timeouts != stats["sent"]:
        problems.append(f"replies {replies} + time-outs {timeouts} != sent {stats['sent']}")
    if stats["lost"] != stats["sent"] - stats["received"]:
        problems.append("lost is not sent minus received")
    if sequences != sorted(sequences) or len(set(sequences)) != len(sequences):
        problems.append("sequences repeat or go back")
    if problems:
        faults += 1
        print(f"{target['host']}: " + "; ".join(problems))
reports = [name for name in os.listdir(sys.argv[4]) if name.endswith(".txt")]
print(f"targets: {len(document['targets'])}, probes sent {sent_total}, replies {received_total}, "
      f"loss {100 * (sent_total - received_total) / max(sent_total, 1):.1f} %")
print(f"saved reports: {len(reports)}; targets with unaccounted probes: {faults}")
sys.exit(1 if faults or len(reports) != 1 else 0)
PY
# The chart history, filled with the run's samples as the window fills it, answers at the start,
# middle and end with those samples.
"$build/bench/soak_history" "$work/ping.json" || check=1
exit "$check"
