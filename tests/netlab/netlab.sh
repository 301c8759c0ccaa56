#!/usr/bin/env bash
# Builds (up) or removes (down) a three-namespace test network:
#
#   NAME-c (client) --- NAME-r (router, dnsmasq) --- NAME-s (server)
#   192.0.2.2/24         192.0.2.1 | 198.51.100.1     198.51.100.2/24, 198.51.100.3/24
#   fd00:1::2/64         fd00:1::1 | fd00:2::1        fd00:2::2/64
#
# The client's default gateway is the router, so the server is two hops away. The router's
# dnsmasq answers the test names below and is the client's resolver (/etc/netns/NAME-c/resolv.conf):
#   server.netlab.test  198.51.100.2 and fd00:2::2
#   multi.netlab.test   198.51.100.2 and 198.51.100.3
#   v6.netlab.test      fd00:2::2
# NETLAB_HOST_RECORDS ("name,address name,address") adds names that resolve to server addresses, for
# tests that reach a service under its real host name.
# The server accepts TCP on NETLAB_TCP_PORTS (default "443 80") so TCP traceroutes complete.
#
# `loss NAME PERCENT` makes the router drop that share (0-100) of forwarded packets (nftables).
# `block NAME PROTOCOL` makes it drop every forwarded packet of one protocol (udp, tcp, icmp).
# `echo-requests NAME` prints how many ICMP echo requests the router was asked to forward so far,
# whether the loss then dropped them or not.
#
# Usage: netlab.sh up NAME | netlab.sh down NAME | netlab.sh loss NAME PERCENT | netlab.sh block NAME PROTOCOL |
#        netlab.sh echo-requests NAME
# NAME must be unique per run (letters, digits, dash; at most 32 characters). `down` is idempotent
# and removes whatever `up` managed to build, so it is safe after a failed `up`.
set -uo pipefail

STATE_ROOT=/run/hopwatch-netlab

die()
{
    echo "netlab: $*" >&2
    exit 1
}

# Writes sysctls (KEY=VALUE ...) inside a namespace in one go, without needing procps.
ns_sysctl()
{
    local ns=$1 script="" pair key
    shift
    for pair in "$@"; do
        key=${pair%%=*}
        script+="echo ${pair#*=} > /proc/sys/${key//.//} && "
    done
    ip netns exec "$ns" sh -c "${script}true"
}

up()
{
    local name=$1
    local c="$name-c" r="$name-r" s="$name-s" state="$STATE_ROOT/$name"
    set -e

    mkdir -p "$state"
    for ns in "$c" "$r" "$s"; do
        ip netns add "$ns"
        ip -n "$ns" link set lo up
        # Addresses must be usable at once, not after duplicate address detection.
        ns_sysctl "$ns" net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0 \
            net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
    done
    ns_sysctl "$r" net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
    # Loss is optional: a kernel without nftables still gets a working network.
    # The count chain sees every packet before the loss and block chains may drop it.
    ip netns exec "$r" nft add table inet netlab &&
        ip netns exec "$r" nft 'add chain inet netlab forward { type filter hook forward priority 0; policy accept; }' &&
        ip netns exec "$r" nft 'add chain inet netlab block { type filter hook forward priority -5; policy accept; }' &&
        ip netns exec "$r" nft 'add chain inet netlab count { type filter hook forward priority -10; policy accept; }' &&
        ip netns exec "$r" nft add rule inet netlab count icmp type echo-request counter ||
        echo "netlab: nftables unavailable in $r; loss cannot be set" >&2

    # The veth pairs are created inside the namespaces, so their names never collide between runs.
    ip link add name cr0 netns "$c" type veth peer name rc0 netns "$r"
    ip link add name rs0 netns "$r" type veth peer name sr0 netns "$s"

    ip -n "$c" addr add 192.0.2.2/24 dev cr0
    ip -n "$c" -6 addr add fd00:1::2/64 dev cr0 nodad
    ip -n "$r" addr add 192.0.2.1/24 dev rc0
    ip -n "$r" -6 addr add fd00:1::1/64 dev rc0 nodad
    ip -n "$r" addr add 198.51.100.1/24 dev rs0
    ip -n "$r" -6 addr add fd00:2::1/64 dev rs0 nodad
    ip -n "$s" addr add 198.51.100.2/24 dev sr0
    ip -n "$s" addr add 198.51.100.3/24 dev sr0
    ip -n "$s" -6 addr add fd00:2::2/64 dev sr0 nodad
    for link in "$c cr0" "$r rc0" "$r rs0" "$s sr0"; do
        set -- $link
        ip -n "$1" link set "$2" up
    done
    ip -n "$c" route add default via 192.0.2.1
    ip -n "$c" -6 route add default via fd00:1::1
    ip -n "$s" route add default via 198.51.100.1
    ip -n "$s" -6 route add default via fd00:2::1

    mkdir -p "/etc/netns/$c"
    printf 'nameserver 192.0.2.1\n' >"/etc/netns/$c/resolv.conf"

    local records=() record
    for record in ${NETLAB_HOST_RECORDS:-}; do
        records+=("--host-record=$record")
    done
    ip netns exec "$r" dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --no-poll "${records[@]}" \
        --bind-interfaces --listen-address=192.0.2.1 --user=root --group=root \
        --pid-file="$state/dns.pid" --local=/netlab.test/ \
        --host-record=server.netlab.test,198.51.100.2,fd00:2::2 \
        --host-record=multi.netlab.test,198.51.100.2 \
        --host-record=multi.netlab.test,198.51.100.3 \
        --host-record=v6.netlab.test,fd00:2::2

    # dnsmasq with DNS on a given port is the smallest TCP listener Debian ships in our package list.
    local port
    for port in ${NETLAB_TCP_PORTS:-443 80}; do
        ip netns exec "$s" dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --no-poll \
            --bind-interfaces --listen-address=198.51.100.2 --listen-address=fd00:2::2 \
            --port="$port" --user=root --group=root --pid-file="$state/tcp-$port.pid"
    done

    # Wait until both address families reach the server and the resolver answers, so a test
    # never races link set-up, neighbour discovery or dnsmasq's start.
    local tries=0
    until ip netns exec "$c" ping -c1 -W1 198.51.100.2 >/dev/null 2>&1 &&
        ip netns exec "$c" ping -6 -c1 -W1 fd00:2::2 >/dev/null 2>&1 &&
        ip netns exec "$c" nslookup -timeout=1 -retry=0 server.netlab.test >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ "$tries" -lt 50 ] || die "the network in $name does not come up"
        sleep 0.1
    done
}

loss()
{
    local r="$1-r" percent=$2
    [[ $percent =~ ^[0-9]+$ ]] && [ "$percent" -le 100 ] || die "loss must be 0 to 100: $percent"
    [ -e "/run/netns/$r" ] || die "no netlab named $1"
    ip netns exec "$r" nft flush chain inet netlab forward || die "nftables is not available in $r"
    if [ "$percent" -eq 100 ]; then
        ip netns exec "$r" nft add rule inet netlab forward drop || die "cannot set the loss in $r"
    elif [ "$percent" -gt 0 ]; then
        ip netns exec "$r" nft add rule inet netlab forward numgen random mod 100 '<' "$percent" drop ||
            die "cannot set the loss in $r"
    fi
}

block()
{
    local r="$1-r" protocol=$2
    [[ $protocol =~ ^(udp|tcp|icmp)$ ]] || die "block takes udp, tcp or icmp: $protocol"
    [ -e "/run/netns/$r" ] || die "no netlab named $1"
    ip netns exec "$r" nft add rule inet netlab block meta l4proto "$protocol" drop || die "cannot block $protocol in $r"
}

echo_requests()
{
    local r="$1-r"
    [ -e "/run/netns/$r" ] || die "no netlab named $1"
    ip netns exec "$r" nft list chain inet netlab count | sed -n 's/.* counter packets \([0-9]*\) .*/\1/p'
}

down()
{
    local name=$1
    local state="$STATE_ROOT/$name" ns pid pidfile

    if [ -d "$state" ]; then
        for pidfile in "$state"/*.pid; do
            [ -f "$pidfile" ] || continue
            pid=$(cat "$pidfile")
            [ -n "$pid" ] && kill "$pid" 2>/dev/null
        done
    fi
    # Anything else still running inside our own namespaces was started by the test.
    for ns in "$name-c" "$name-r" "$name-s"; do
        if [ -e "/run/netns/$ns" ]; then
            for pid in $(ip netns pids "$ns" 2>/dev/null); do
                kill -KILL "$pid" 2>/dev/null
            done
            ip netns del "$ns" 2>/dev/null
        fi
        rm -rf "/etc/netns/$ns"
    done
    rm -rf "$state"
    return 0
}

USAGE="usage: netlab.sh up|down|echo-requests NAME | loss NAME PERCENT | block NAME PROTOCOL"
[ $# -ge 2 ] || die "$USAGE"
[[ $2 =~ ^[A-Za-z0-9][A-Za-z0-9-]{0,31}$ ]] || die "bad name: $2"
[ "$(id -u)" -eq 0 ] || die "must run as root"
command -v ip >/dev/null || die "ip (iproute2) is missing"

case $1 in
up)
    down "$2"
    if ! (up "$2"); then
        down "$2"
        die "could not build $2"
    fi
    ;;
down) down "$2" ;;
loss)
    [ $# -eq 3 ] || die "usage: netlab.sh loss NAME PERCENT"
    loss "$2" "$3"
    ;;
block)
    [ $# -eq 3 ] || die "usage: netlab.sh block NAME PROTOCOL"
    block "$2" "$3"
    ;;
echo-requests) echo_requests "$2" ;;
*) die "$USAGE" ;;
esac
