#!/usr/bin/env bash
# Resident memory, threads and wake-ups a second of an idle `hopwatch serve` beside an idle nginx
# (the wake-ups' anchor, in the same run), and the CPU time of a 64-host ping started over its
# browser API, beside the same ping run by `hopwatch ping` on the command line as the anchor.
#
#   bench/serve_idle.sh [BUILD_DIR] [SECONDS] [WARM_UP_SECONDS]
#
# Wake-ups are the task switches of every thread (voluntary and not) over IDLE_SECONDS (default
# 20); IDLE_ONLY=1 stops after them, before the ping.
#
# The ping is measured after the warm-up, once the kept samples and pane texts have reached
# their bounds (100 samples per host: give it over 100 seconds for the steady state).
#
# Everything runs in a network namespace with only loopback up (the 64 hosts are 127.0.0.1-64),
# with a private data folder and the test fixtures' fake curl and nslookup. Needs root and curl.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
seconds=${2:-30}
warm_up=${3:-110}
hopwatch=$build/src/hopwatch
[ -x "$hopwatch" ] || { echo "build the hopwatch target first ($hopwatch)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root for a network namespace" >&2; exit 1; }

work=$(mktemp -d)
ns="hwsb$$"
pid=
cleanup()
{
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    ip netns delete "$ns" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
mkdir -p "$work/data/Hopwatch by vorn" "$work/run"
chmod 700 "$work/run"
cat >"$work/data/Hopwatch by vorn/settings.json" <<JSON
{"output_folder": "$work/out", "public_ip_info_url": "http://127.0.0.1:9/json",
 "public_ip_plain_url": "http://127.0.0.1:9/", "webserver": {"https": false, "force_https": false}}
JSON
export LOCALAPPDATA=$work/data XDG_RUNTIME_DIR=$work/run PATH=$here/../tests/fixtures/cli/bin:$PATH
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
password="bench password 1"
printf '%s\n' "$password" | "$hopwatch" serve --set-password >/dev/null

rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
# Task switches of a process's threads and of its children's (nginx's workers).
task_switches()
{
    local total=0 child
    total=$(cat /proc/"$1"/task/*/status 2>/dev/null |
        awk '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print n + 0 }')
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        total=$(( total + $(task_switches "$child") ))
    done
    echo "$total"
}
threads() { ls /proc/"$1"/task | wc -l; }
idle_seconds=${IDLE_SECONDS:-20}
per_second() { awk -v n="$1" -v s="$idle_seconds" 'BEGIN { printf "%.1f", n / s }'; }
# utime + stime in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hosts=$(seq -s, -f '127.0.0.%g' 1 64)

ip netns exec "$ns" "$hopwatch" serve 2>"$work/serve.err" &
pid=$!
for _ in $(seq 100); do grep -q "Serving on" "$work/serve.err" && break; sleep 0.1; done
grep -q "Serving on" "$work/serve.err" || { cat "$work/serve.err" >&2; exit 1; }
sleep 5
idle=$(rss_kb "$pid")
before=$(task_switches "$pid")
sleep "$idle_seconds"
serve_wakeups=$(( $(task_switches "$pid") - before ))
serve_threads=$(threads "$pid")

# The anchor for wake-ups: nginx serving a file on loopback in the same namespace, idle too.
nginx_wakeups=- nginx_threads=-
if command -v nginx >/dev/null; then
    mkdir -p "$work/nginx"
    cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log error;
events { worker_connections 1024; }
http { access_log off; server { listen 127.0.0.1:8088; location / { root $work/nginx; } } }
CONF
    ip netns exec "$ns" nginx -p "$work/nginx/" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" \
        -g 'daemon off;' &
    nginx_pid=$!
    sleep 5
    before=$(task_switches "$nginx_pid")
    sleep "$idle_seconds"
    nginx_wakeups=$(( $(task_switches "$nginx_pid") - before ))
    nginx_threads=$(( $(threads "$nginx_pid") + $(for c in $(cat /proc/"$nginx_pid"/task/*/children); do
        threads "$c"; done | awk '{ n += $1 } END { print n + 0 }') ))
    kill -TERM "$nginx_pid"
    wait "$nginx_pid" || true
    nginx_wakeups=$(per_second "$nginx_wakeups")
fi
echo "idle serve RSS:                 $(( idle / 1024 )) MB ($idle kB)"
echo "idle wake-ups a second over ${idle_seconds} s: serve $(per_second "$serve_wakeups"), nginx (anchor) $nginx_wakeups"
echo "threads: serve $serve_threads, nginx (master and 2 workers) $nginx_threads"
if [ "${IDLE_ONLY:-0}" = 1 ]; then
    exit 0
fi

api() { ip netns exec "$ns" /usr/bin/curl -s -b "$work/jar" -c "$work/jar" -H 'X-Hopwatch: 1' \
        -H 'Content-Type: application/json' --data-binary "$2" "http://127.0.0.1:7464$1" >/dev/null; }
api /api/login "{\"username\": \"admin\", \"password\": \"$password\"}"
api /api/start "{\"operation\": \"ping\", \"destinations\": \"$hosts\", \"public_info\": false,
                 \"trace_all_ips\": false, \"enable_tracert\": true, \"enable_tracetcp\": false}"
sleep "$warm_up"
before=$(cpu_ticks "$pid")
sleep "$seconds"
serve_cpu=$(( $(cpu_ticks "$pid") - before ))
ping_rss=$(rss_kb "$pid")
kill -TERM "$pid"
wait "$pid" || true
pid=

# The anchor: the same 64-host ping from the command line, measured the same way.
ip netns exec "$ns" "$hopwatch" ping --no-public-info --no-gateway --no-lan $(echo "$hosts" | tr , ' ') \
    >/dev/null 2>&1 &
pid=$!
sleep 3
before=$(cpu_ticks "$pid")
sleep "$seconds"
cli_cpu=$(( $(cpu_ticks "$pid") - before ))
kill -INT "$pid"
wait "$pid" || true
pid=

hz=$(getconf CLK_TCK)
percent() { awk -v t="$1" -v s="$seconds" -v hz="$hz" 'BEGIN { printf "%.2f", 100 * t / hz / s }'; }
echo "serve RSS while pinging 64:     $(( ping_rss / 1024 )) MB ($ping_rss kB)"
echo "serve, 64-host ping CPU:        $(percent "$serve_cpu") % of one core over ${seconds} s after ${warm_up} s"
echo "hopwatch ping, 64 hosts (anchor): $(percent "$cli_cpu") % of one core over ${seconds} s"
