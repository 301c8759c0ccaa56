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


# A chain of routers for per-hop tests (chain-up NAME DELAY_MS), with two clients side by side so
# that two tools can be compared in the same run, each with its own share of the loss:
#
#   NAME-c  \
#            +-- NAME-r1 --- NAME-r2 ---- NAME-r3 --- NAME-s
#   NAME-c2 /           \--- NAME-r2b --/
#   c 203.0.113.2, c2 .3   r1 .1 | .17 | .33   r2 .18 | .49   r2b .34 | .65   r3 .50 | .66 | .81   s 203.0.113.82
#   IPv6 fd00:c1::2 - fd00:c1::1 | fd00:c2::1 - fd00:c2::2 | fd00:c3::1 - fd00:c3::2 | fd00:c4::1 - fd00:c4::2
#
# Paths go c, r1, r2, r3, s (hops 1 to 4) unless `balance NAME` makes r1 send every other packet
# through r2b, so that two routers answer for hop 2. With DELAY_MS > 0 the client's link passes
# through vde wirefilter (in NAME-w), which delays each direction by that much.
# `hop-loss NAME ROUTER EVERY` makes ROUTER (r1, r2, r2b, r3) drop every EVERY-th packet from each
# client that it forwards (0: none); `te-loss NAME ROUTER EVERY` every EVERY-th Time Exceeded answer
# it sends to each client. Counted per client, so that side-by-side tools get the same share.
# `datagram NAME` lets every group of the client use ICMP datagram sockets.
CHAIN_NODES="c c2 r1 r2 r2b r3 s"

chain_up()
{
    local name=$1 delay=$2
    local state="$STATE_ROOT/$name" node
    set -e
    mkdir -p "$state"
    for node in $CHAIN_NODES; do
        ip netns add "$name-$node"
        ip -n "$name-$node" link set lo up
        ns_sysctl "$name-$node" net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0 \
            net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
    done
    for node in r1 r2 r2b r3; do
        ns_sysctl "$name-$node" net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 \
            net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
        ip netns exec "$name-$node" nft add table inet netlab
        ip netns exec "$name-$node" nft 'add chain inet netlab forward { type filter hook forward priority 0; policy accept; }'
        ip netns exec "$name-$node" nft 'add chain inet netlab output { type filter hook output priority 0; policy accept; }'
    done

    # link A IFA B IFB: a veth pair between two nodes.
    link() { ip link add name "$2" netns "$name-$1" type veth peer name "$4" netns "$name-$3"; }
    # Both clients and r1 meet on a bridge in NAME-w; with a delay, r1's side of it is behind wirefilter.
    local w="$name-w" dev
    ip netns add "$w"
    ip -n "$w" link set lo up
    ip -n "$w" link add bra type bridge
    ip link add name c0 netns "$name-c" type veth peer name wc netns "$w"
    ip link add name c0 netns "$name-c2" type veth peer name wc2 netns "$w"
    ip link add name r1c netns "$name-r1" type veth peer name wr netns "$w"
    ip -n "$w" link set wc master bra
    ip -n "$w" link set wc2 master bra
    if [ "$delay" -gt 0 ]; then
        ip -n "$w" link add brb type bridge
        ip -n "$w" tuntap add tapa mode tap
        ip -n "$w" tuntap add tapb mode tap
        ip -n "$w" link set tapa master bra
        ip -n "$w" link set tapb master brb
        ip -n "$w" link set wr master brb
        for dev in tapa tapb brb; do ip -n "$w" link set "$dev" up; done
        ip netns exec "$w" vde_switch --daemon --hub --tap tapa --sock "$state/vde" \
            --pidfile "$state/vde.pid" </dev/null >"$state/vde.log" 2>&1
        ip netns exec "$w" setsid -f sh -c "sleep infinity | wirefilter -v '$state/vde:tap://tapb' -d $delay" \
            </dev/null >"$state/wire.log" 2>&1
    else
        ip -n "$w" link set wr master bra
    fi
    for dev in wc wc2 wr bra; do ip -n "$w" link set "$dev" up; done
    link r1 r1a r2 r2u
    link r1 r1b r2b r2bu
    link r2 r2d r3 r3a
    link r2b r2bd r3 r3b
    link r3 r3s s s0

    addr() { ip -n "$name-$1" addr add "$3" dev "$2"; ip -n "$name-$1" link set "$2" up; }
    addr6() { ip -n "$name-$1" -6 addr add "$3" dev "$2" nodad; }
    addr c c0 203.0.113.2/28; addr6 c c0 fd00:c1::2/64
    addr c2 c0 203.0.113.3/28; addr6 c2 c0 fd00:c1::3/64
    addr r1 r1c 203.0.113.1/28; addr6 r1 r1c fd00:c1::1/64
    addr r1 r1a 203.0.113.17/28; addr6 r1 r1a fd00:c2::1/64
    addr r2 r2u 203.0.113.18/28; addr6 r2 r2u fd00:c2::2/64
    addr r1 r1b 203.0.113.33/28
    addr r2b r2bu 203.0.113.34/28
    addr r2 r2d 203.0.113.49/28; addr6 r2 r2d fd00:c3::1/64
    addr r3 r3a 203.0.113.50/28; addr6 r3 r3a fd00:c3::2/64
    addr r2b r2bd 203.0.113.65/28
    addr r3 r3b 203.0.113.66/28
    addr r3 r3s 203.0.113.81/28; addr6 r3 r3s fd00:c4::1/64
    addr s s0 203.0.113.82/28; addr6 s s0 fd00:c4::2/64

    for node in c c2; do
        ip -n "$name-$node" route add default via 203.0.113.1
        ip -n "$name-$node" -6 route add default via fd00:c1::1
    done
    ip -n "$name-r1" route add default via 203.0.113.18
    ip -n "$name-r1" -6 route add default via fd00:c2::2
    ip -n "$name-r1" route add default via 203.0.113.34 table 100
    ip -n "$name-r1" rule add fwmark 1 table 100
    ip -n "$name-r2" route add default via 203.0.113.50
    ip -n "$name-r2" route add 203.0.113.0/28 via 203.0.113.17
    ip -n "$name-r2" -6 route add default via fd00:c3::2
    ip -n "$name-r2" -6 route add fd00:c1::/64 via fd00:c2::1
    ip -n "$name-r2b" route add default via 203.0.113.66
    ip -n "$name-r2b" route add 203.0.113.0/28 via 203.0.113.33
    ip -n "$name-r3" route add default via 203.0.113.49
    ip -n "$name-r3" -6 route add default via fd00:c3::1
    ip -n "$name-s" route add default via 203.0.113.81
    ip -n "$name-s" -6 route add default via fd00:c4::1

    local tries=0
    until ip netns exec "$name-c" ping -c1 -W1 203.0.113.82 >/dev/null 2>&1 &&
        ip netns exec "$name-c2" ping -c1 -W1 203.0.113.82 >/dev/null 2>&1 &&
        ip netns exec "$name-c" ping -6 -c1 -W1 fd00:c4::2 >/dev/null 2>&1 &&
        ip netns exec "$name-c2" ping -6 -c1 -W1 fd00:c4::2 >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ "$tries" -lt 50 ] || die "the chain in $name does not come up"
        sleep 0.1
    done
}

chain_router()
{
    [[ $2 =~ ^(r1|r2|r2b|r3)$ ]] || die "no router $2"
    [ -e "/run/netns/$1-$2" ] || die "no chain named $1"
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
    for ns in "$name-c" "$name-r" "$name-s" "$name-w" $(for node in $CHAIN_NODES; do echo "$name-$node"; done); do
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

USAGE="usage: netlab.sh up|down|echo-requests|balance|datagram NAME | loss NAME PERCENT | block NAME PROTOCOL |
       chain-up NAME DELAY_MS | hop-loss|te-loss NAME ROUTER PERCENT"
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
chain-up)
    [ $# -eq 3 ] && [[ $3 =~ ^[0-9]+$ ]] || die "usage: netlab.sh chain-up NAME DELAY_MS"
    down "$2"
    if ! (chain_up "$2" "$3"); then
        down "$2"
        die "could not build the chain $2"
    fi
    ;;
hop-loss | te-loss)
    [ $# -eq 4 ] || die "usage: netlab.sh $1 NAME ROUTER EVERY"
    chain_router "$2" "$3"
    [[ $4 =~ ^[0-9]+$ ]] || die "EVERY must be a number: $4"
    if [ "$1" = hop-loss ]; then
        chain=forward match="" side=saddr
    else
        chain=output match="icmp type time-exceeded" side=daddr
    fi
    ip netns exec "$2-$3" nft flush chain inet netlab "$chain" || die "cannot set the loss"
    if [ "$4" -gt 0 ]; then
        for client in 203.0.113.2 203.0.113.3; do
            ip netns exec "$2-$3" nft add rule inet netlab "$chain" ip $side $client $match \
                numgen inc mod "$4" == 0 drop || die "cannot set the loss"
        done
    fi
    ;;
balance)
    chain_router "$2" r1
    ip netns exec "$2-r1" nft 'add chain inet netlab balance { type filter hook prerouting priority -150; policy accept; }'
    ip netns exec "$2-r1" nft add rule inet netlab balance iifname r1c meta nfproto ipv4 meta mark set numgen inc mod 2 ||
        die "cannot balance"
    ;;
datagram) ns_sysctl "$2-c" net.ipv4.ping_group_range="0 2147483647" ;;
exec)
    # exec NAME NODE COMMAND...: for tests, which know the chain's node names.
    [ $# -ge 4 ] && [[ $3 =~ ^(c|c2|r1|r2|r2b|r3|s)$ ]] || die "usage: netlab.sh exec NAME NODE COMMAND..."
    ns="$2-$3"
    shift 3
    exec ip netns exec "$ns" "$@"
    ;;
*) die "$USAGE" ;;
esac
