#!/bin/sh
# Runs the browser tests (or, with --bench, the browser benchmark) against the real hopwatch window
# with its web server on, inside a fresh network namespace that has only loopback up: the window's
# gateway ping and public-IP lookups cannot leave the machine, and the diagnostic commands are the
# fakes of tests/fixtures/cli/bin. With --serve the target is `hopwatch serve` without a display,
# with the web server off in the file and its port given on the command line. With --netlab the
# target runs in the client of a test network instead (tests/netlab), with the real traceroute,
# nslookup and ping against its router and server.
#   real.sh [--netlab] [--serve] [--bench [seconds]] HOPWATCH PASSWORD_HASH_TOOL
# Exit codes as run.mjs: 0 passed, 1 failed, 77 skipped with the reason printed.
set -u
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
script=$here/run.mjs
netlab=""
serve=""
while :; do
    case "${1:-}" in
    --netlab) netlab=yes ;;
    --serve) serve=1 ;;
    *) break ;;
    esac
    shift
done
if [ "${1:-}" = "--bench" ]; then
    script=$repo/bench/browser_chart.mjs
    shift
fi
bench_seconds=""
case "${1:-}" in [0-9]*) bench_seconds=$1; shift ;; esac
usage="usage: real.sh [--netlab] [--serve] [--bench [seconds]] HOPWATCH PASSWORD_HASH_TOOL"
hopwatch=${1:?$usage}
hash_tool=${2:?$usage}

skip() {
    echo "SKIP: $1"
    exit 77
}
[ "$(id -u)" = 0 ] || skip "the browser tests need root to create a network namespace (ip netns)"
command -v ip >/dev/null 2>&1 || skip "ip (iproute2) is not installed"
node=$(command -v node || command -v nodejs) || skip "node is not installed (scripts/bootstrap installs nodejs)"
[ -x "$hopwatch" ] || skip "$hopwatch is not built"

work=$(mktemp -d)
if [ -n "$netlab" ]; then
    lab=hwe2e$$
    ns=$lab-c
    cleanup() {
        "$repo/tests/netlab/netlab.sh" down "$lab" >/dev/null 2>&1
        rm -rf "$work"
    }
    trap cleanup EXIT
    trap 'exit 1' INT TERM
    command -v dnsmasq >/dev/null 2>&1 || skip "dnsmasq is not installed (scripts/bootstrap installs it)"
    "$repo/tests/netlab/netlab.sh" up "$lab" || skip "could not build the test network"
    # The server's second address answers nothing, so that the charts show lost probes.
    silent=198.51.100.3
    hosts="server.netlab.test, 192.0.2.1, $silent"
    commands=$PATH
    # The public-IP lookups go to a closed port of the client's loopback, never outside.
    public='"public_ip_info_url": "http://127.0.0.1:9/json", "public_ip_plain_url": "http://127.0.0.1:9/",'
else
    ns=hw-e2e-$$
    cleanup() {
        ip netns delete "$ns" 2>/dev/null
        rm -rf "$work"
    }
    trap cleanup EXIT
    trap 'exit 1' INT TERM
    ip netns add "$ns" || skip "could not create a network namespace"
    ip -n "$ns" link set lo up
    silent=127.0.0.3
    hosts="127.0.0.1, 127.0.0.2, $silent"
    commands=$repo/tests/fixtures/cli/bin:$PATH
    public=""
fi

# Probes to the silent host get no answer, so that the charts show lost probes.
if command -v nft >/dev/null 2>&1; then
    ip netns exec "$ns" nft -f - <<RULES
table inet hopwatch_e2e {
    chain out {
        type filter hook output priority 0;
        ip daddr $silent icmp type echo-request drop
    }
}
RULES
    lossy=$silent
else
    lossy=""
fi

port=$(ip netns exec "$ns" "$node" -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
  console.log(s.address().port); s.close(); });')
password="e2e-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
hash=$("$hash_tool" "$password") || exit 1
data="$work/local/Hopwatch by vorn"
mkdir -p "$data" "$work/home" "$work/reports" "$work/other reports" "$work/runtime"
chmod 700 "$work/runtime"
if [ -n "$serve" ]; then
    # The file leaves the server off on another port; serve turns it on and takes the port given.
    enabled=false file_port=7464 start="'$hopwatch' serve --http-port $port" mode=HOPWATCH_E2E_SERVE=1
    # serve watches two loopback hosts from its start, for the history steps; the second with every hop.
    watched="127.0.0.1, 127.0.0.2" watched_hops="127.0.0.2"
    watch='"watch": {"enabled": true, "targets": ["127.0.0.1", {"host": "127.0.0.2", "every_hop": true}]},'
else
    enabled=true file_port=$port start="'$hopwatch'" mode=QT_QPA_PLATFORM=offscreen
    watched="" watched_hops="" watch=""
fi
cat >"$data/settings.json" <<JSON
{
  "output_folder": "$work/reports", $public $watch
  "check_updates": false,
  "webserver": {"enabled": $enabled, "https": false, "force_https": false, "bind": "127.0.0.1",
                "http_port": $file_port, "require_login": true, "username": "admin", "password_hash": "$hash"}
}
JSON

# Each fake traceroute hangs after its first line until the trace is stopped. serve runs with no
# display of any kind.
ip netns exec "$ns" env ${serve:+-u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM} \
    HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" \
    XDG_RUNTIME_DIR="$work/runtime" \
    LOCALAPPDATA="$work/local" "$mode" \
    PATH="$commands" FAKE_TRACEROUTE_HANG="$work/traceroute-started" HOPWATCH_E2E_NETLAB="$netlab" \
    HOPWATCH_E2E_START="$start" HOPWATCH_E2E_URL="http://127.0.0.1:$port/" \
    HOPWATCH_E2E_PASSWORD="$password" HOPWATCH_E2E_HOSTS="$hosts" \
    HOPWATCH_E2E_LOSSY="$lossy" HOPWATCH_E2E_WATCH="$watched" HOPWATCH_E2E_WATCH_HOPS="$watched_hops" \
    HOPWATCH_E2E_FOLDER="$work/other reports" HOPWATCH_E2E_REPORTS="$work/reports" \
    "$node" "$script" $bench_seconds
