#!/usr/bin/env bash
# Two built nodes, each in a network namespace of its own, linked over a veth
# pair; IP traffic between their TUN addresses crosses the link.
#
#   namespace A: oe2e-a-<pid>-<rnd>              namespace B: oe2e-b-<pid>-<rnd>
#   +---------------------------------+          +---------------------------------+
#   | ostrel -config a.yaml           |          | ostrel -config b.yaml           |
#   |   TUN ostrel0  10.77.1.1/24     |          |   TUN ostrel0  10.77.2.1/24     |
#   |   route 10.77.2.0/24 -> ostrel0 |          |   route 10.77.1.0/24 -> ostrel0 |
#   |   listens tcp :51000, ws :51002 |          |   listens tcp :51000, ws :51002 |
#   |                                 |          |                                 |
#   |        veth0 192.168.77.1/24 ===+==========+=== veth0 192.168.77.2/24        |
#   +---------------------------------+          +---------------------------------+
#
#   ping and iperf3 from 10.77.1.1 to 10.77.2.1 (and back): A's kernel routes
#   them into A's TUN, node A sends them over its link to node B, node B
#   writes them into B's TUN, B's kernel answers the same way back.
#
# Usage: two_nodes_e2e.sh OSTREL_BINARY CASE
#   tcp           the nodes link over TCP; ping and iperf3 work both ways
#   websocket     the same over WebSocket (ws://…/ws), TCP switched off
#   restart       B stops on SIGTERM: A logs the peer disconnected and starts
#                 an event-driven reconnect; B starts again and traffic flows
#                 again within a bounded wait
#   route-filter  A's only address for B lies inside a range A routes to B:
#                 A never dials it (a listener there counts no connection)
#   stranger      B does not list A: B's handshake refuses A, no traffic
set -euo pipefail

bin=${1:?usage: $0 OSTREL_BINARY CASE}
case_name=${2:?usage: $0 OSTREL_BINARY CASE}

tag="$$-$RANDOM"
ns_a="oe2e-a-$tag"
ns_b="oe2e-b-$tag"
workdir=$(mktemp -d)
pids=()

fail() {
  echo "FAIL [$case_name]: $*" >&2
  local out
  for out in "$workdir"/*.out; do
    [[ -f $out ]] || continue
    echo "--- $(basename "$out") ---" >&2
    cat "$out" >&2
  done
  exit 1
}

cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

[[ $(id -u) -eq 0 ]] || fail "needs root (network namespaces and TUN interfaces)"
[[ -x $bin ]] || fail "no executable at $bin"

ns_of() { if [[ $1 == a ]]; then echo "$ns_a"; else echo "$ns_b"; fi; }
tun_addr() { if [[ $1 == a ]]; then echo 10.77.1.1; else echo 10.77.2.1; fi; }
veth_addr() { if [[ $1 == a ]]; then echo 192.168.77.1; else echo 192.168.77.2; fi; }
other() { if [[ $1 == a ]]; then echo b; else echo a; fi; }

make_topology() {
  ip netns add "$ns_a"
  ip netns add "$ns_b"
  ip link add veth0 netns "$ns_a" type veth peer name veth0 netns "$ns_b"
  local n
  for n in a b; do
    ip -n "$(ns_of $n)" link set lo up
    ip -n "$(ns_of $n)" addr add "$(veth_addr $n)/24" dev veth0
    ip -n "$(ns_of $n)" link set veth0 up
  done
}

# identity NAME: a fresh key pair; node_id NAME and key NAME read it back.
identity() { "$bin" -init-config -config "$workdir/$1.id.yaml" >/dev/null; }
node_id() { sed -n 's/^node_id: //p' "$workdir/$1.id.yaml"; }
key() { sed -n 's/^private_key: //p' "$workdir/$1.id.yaml"; }

# write_config NODE TRANSPORT PEERS_YAML: the node's configuration with its
# TUN address, one listening transport ("tcp" or "ws") and the given peers.
write_config() {
  local node=$1 transport=$2 peers=$3 tcp=false ws=false
  [[ $transport == tcp ]] && tcp=true
  [[ $transport == ws ]] && ws=true
  cat >"$workdir/$node.yaml" <<YAML
log:
    level: info
    outputs: [stdout]
    color: false
tun:
    name: ostrel0
    mtu: 1400
    address: $(tun_addr "$node")/24
private_key: $(key "$node")
peers:
$peers
relay: {enabled: false, relay_servers: []}
nat: {enabled: false, stun_servers: []}
upnp: {enabled: false}
provider: {enabled: false}
transports:
    tcp: {enabled: $tcp, port: 51000}
    kcp: {enabled: false, port: 51001}
    websocket: {enabled: $ws, port: 51002, path: /ws}
YAML
}

# peer_yaml NODE ADDRESS CIDR...: one entry of a peers list.
peer_yaml() {
  local node=$1 address=$2
  shift 2
  echo "    - id: $(node_id "$node")"
  [[ -n $address ]] && echo "      addresses: [$address]"
  echo "      routes:"
  local cidr
  for cidr in "$@"; do echo "          - cidr: $cidr"; done
}

# Not through a subshell: $! must be the node itself (ip netns exec replaces
# itself with the command) so that signals reach it.
declare -A node_pid
start_node() {
  local node=$1 run=${2:-1}
  ip netns exec "$(ns_of "$node")" "$bin" -config "$workdir/$node.yaml" \
    >"$workdir/$node.$run.out" 2>&1 &
  node_pid[$node]=$!
  pids+=($!)
}

# wait_for_log NODE RUN TEXT [SECONDS]: polls the node's output for TEXT;
# fails early when the node has exited.
wait_for_log() {
  local node=$1 run=$2 text=$3 limit=${4:-20} i
  for ((i = 0; i < limit * 10; i++)); do
    grep -qF -- "$text" "$workdir/$node.$run.out" && return 0
    kill -0 "${node_pid[$node]}" 2>/dev/null || fail "node $node exited before logging \"$text\""
    sleep 0.1
  done
  fail "node $node logged no \"$text\" within $limit s"
}

stop_node() {
  local node=$1 i status=0
  kill -TERM "${node_pid[$node]}"
  for ((i = 0; i < 200; i++)); do
    kill -0 "${node_pid[$node]}" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "${node_pid[$node]}" 2>/dev/null && fail "node $node still running 20 s after SIGTERM"
  wait "${node_pid[$node]}" || status=$?
  [[ $status -eq 0 ]] || fail "node $node exited with $status after SIGTERM, want 0"
}

# ping_until FROM SECONDS: pings the other node's TUN address from this
# node's until one answer comes back, at most SECONDS.
ping_until() {
  local from=$1 limit=$2 to i
  to=$(tun_addr "$(other "$from")")
  for ((i = 0; i < limit; i++)); do
    ip netns exec "$(ns_of "$from")" ping -c 1 -W 1 -I "$(tun_addr "$from")" "$to" >/dev/null &&
      return 0
  done
  fail "no ping answer from $to to node $from within $limit tries"
}

# ping_all FROM: five pings over the tunnel, every one answered.
ping_all() {
  local from=$1 to out
  to=$(tun_addr "$(other "$from")")
  out=$(ip netns exec "$(ns_of "$from")" ping -c 5 -i 0.2 -W 2 -I "$(tun_addr "$from")" "$to") ||
    fail "ping $to from node $from: $out"
  grep -q " 0% packet loss" <<<"$out" || fail "ping $to from node $from lost packets: $out"
  echo "ping node $from -> $to: $(tail -1 <<<"$out")"
}

# iperf_through FROM: a 2-second iperf3 TCP run from this node's TUN address
# to an iperf3 server (one test, then it exits) on the other node's.
iperf_through() {
  local from=$1 to_node to json i
  to_node=$(other "$from")
  to=$(tun_addr "$to_node")
  # Directly under ip netns exec (no wrapper) so that $! is iperf3 itself
  # and the clean-up's kill reaches it.
  ip netns exec "$(ns_of "$to_node")" iperf3 -s -1 -B "$to" -p 5201 \
    >"$workdir/iperf-server.log" 2>&1 &
  pids+=($!)
  for ((i = 0; i < 50; i++)); do
    ip netns exec "$(ns_of "$to_node")" ss -Hltn "sport = :5201" | grep -q . && break
    sleep 0.1
  done
  json=$(ip netns exec "$(ns_of "$from")" timeout 30 iperf3 -c "$to" -B "$(tun_addr "$from")" \
    -p 5201 -t 2 -J) || fail "iperf3 from node $from to $to failed: $json"
  python3 - "$json" "$from" "$to" <<'PY' || fail "iperf3 from node $from to $to moved no data"
import json, sys
r = json.loads(sys.argv[1])
got = r["end"]["sum_received"]["bytes"]
if got <= 0:
    sys.exit(1)
print(f"iperf3 node {sys.argv[2]} -> {sys.argv[3]}: "
      f"{r['end']['sum_received']['bits_per_second'] / 1e6:.0f} Mbit/s, {got} bytes")
PY
}

# Both nodes list each other at their listening address and route the other's
# TUN range to it.
linked_pair() {
  local scheme=$1 port=$2 path=$3 transport=$4
  identity a
  identity b
  write_config a "$transport" "$(peer_yaml b "$scheme://$(veth_addr b):$port$path" 10.77.2.0/24)"
  write_config b "$transport" "$(peer_yaml a "$scheme://$(veth_addr a):$port$path" 10.77.1.0/24)"
  # B starts once A listens, so that B's first dial finds A: were both to
  # dial before the other listened, the link would wait for a retry.
  start_node a
  wait_for_log a 1 "Listener started: protocol=$transport"
  start_node b
  wait_for_log b 1 "Controller initialization complete"
}

carries_traffic() {
  ping_until a 20
  ping_all a
  ping_all b
  iperf_through a
  iperf_through b
}

case_link() {
  local scheme=$1 port=$2 path=$3 transport=$4
  linked_pair "$scheme" "$port" "$path" "$transport"
  carries_traffic
  grep -qF "Connected to peer successfully: peer_id=" "$workdir"/[ab].1.out ||
    fail "neither node reports a successful dial"
  grep -qF "address=$scheme://" "$workdir"/[ab].1.out ||
    fail "no link was made over $scheme"
  stop_node a
  stop_node b
}

case_restart() {
  linked_pair tcp 51000 "" tcp
  ping_until a 20
  ping_all a
  stop_node b
  wait_for_log a 1 "Peer disconnected: peer_id=$(node_id b)" 10
  # The manager's disconnect event reaches A's supervision through the bus.
  wait_for_log a 1 "Event-driven reconnect triggered: peer_id=$(node_id b)" 10
  start_node b 2
  wait_for_log b 2 "Controller initialization complete"
  ping_until a 30
  ping_all a
  ping_all b
  stop_node a
  stop_node b
}

# A listener on B's veth address that counts the connections it accepts.
start_counting_listener() {
  ip netns exec "$ns_b" python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("192.168.77.2", 51000))
s.listen(8)
n = 0
while True:
    c, _ = s.accept()
    c.close()
    n += 1
    with open(sys.argv[1], "w") as f:
        f.write(str(n))
' "$workdir/accepted" >/dev/null 2>&1 &
  pids+=($!)
  local i
  for ((i = 0; i < 50; i++)); do
    ip netns exec "$ns_b" ss -Hltn "sport = :51000" | grep -q . && return 0
    sleep 0.1
  done
  fail "the counting listener did not start"
}
accepted() { cat "$workdir/accepted" 2>/dev/null || echo 0; }

case_route_filter() {
  identity a
  identity b
  # 192.168.77.0/24 is routed to B as well; the veth's own route (metric 0)
  # still wins in the kernel, so a dial would reach the listener.
  write_config a tcp "$(peer_yaml b "tcp://$(veth_addr b):51000" 10.77.2.0/24 192.168.77.0/24)"
  start_counting_listener
  start_node a
  wait_for_log a 1 "Filtered 1 direct addresses in peers.routes for peer $(node_id b)"
  wait_for_log a 1 "Failed to connect to peer: peer_id=$(node_id b)"
  [[ $(accepted) -eq 0 ]] || fail "node a dialled the filtered address ($(accepted) connections)"
  # The listener does count a connection that is made.
  ip netns exec "$ns_a" timeout 5 bash -c 'exec 3<>/dev/tcp/192.168.77.2/51000' ||
    fail "the counting listener cannot be reached"
  local i
  for ((i = 0; i < 50 && $(accepted) == 0; i++)); do sleep 0.1; done
  [[ $(accepted) -eq 1 ]] || fail "the counting listener counted $(accepted), want 1"
  stop_node a
}

case_stranger() {
  identity a
  identity b
  write_config a tcp "$(peer_yaml b "tcp://$(veth_addr b):51000" 10.77.2.0/24)"
  write_config b tcp "    []"
  start_node b
  wait_for_log b 1 "TCP listener started"
  start_node a
  wait_for_log b 1 "Server handshake failed: protocol=tcp"
  wait_for_log a 1 "Failed to connect to peer: peer_id=$(node_id b)"
  if ip netns exec "$ns_a" ping -c 2 -W 1 -I 10.77.1.1 10.77.2.1 >/dev/null; then
    fail "traffic reached node b without a link"
  fi
  if grep -qF "Connected to peer" "$workdir"/[ab].1.out; then
    fail "a link was made with a node that is not configured"
  fi
  stop_node a
  stop_node b
}

make_topology
case $case_name in
  tcp) case_link tcp 51000 "" tcp ;;
  websocket) case_link ws 51002 /ws ws ;;
  restart) case_restart ;;
  route-filter) case_route_filter ;;
  stranger) case_stranger ;;
  *) fail "unknown case" ;;
esac
echo "PASS [$case_name]"
