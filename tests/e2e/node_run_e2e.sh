#!/usr/bin/env bash
# The built node, run as a user would, in a network namespace of its own.
#
#   namespace ostrel-e2e-<pid>-<random> (created and removed here)
#   +----------------------------------------------------------------+
#   |  ostrel -config node.yaml                                       |
#   |    TUN "ostrel-e2e"  10.99.0.1/24                               |
#   |    route 10.98.1.0/24 dev ostrel-e2e metric 100  -> peer one    |
#   |    route 10.98.2.0/24 dev ostrel-e2e metric 5    -> peer two    |
#   |  (no transports: the peers are never reached, nothing is sent) |
#   +----------------------------------------------------------------+
#   this script: starts the node, reads `ip -j addr` / `ip -j route`
#   inside the namespace, sends the node a signal, checks its exit.
#
# Usage: node_run_e2e.sh OSTREL_BINARY CASE
#   sigterm      SIGTERM stops a running node cleanly (exit 0, routes and
#                interface gone, "ostrel stopped" logged)
#   sigquit      the same with SIGQUIT
#   tun-taken    the interface name belongs to a device that is not a TUN
#                interface: the start fails and the node exits with 1
set -euo pipefail

bin=${1:?usage: $0 OSTREL_BINARY CASE}
case_name=${2:?usage: $0 OSTREL_BINARY CASE}

fail() {
  echo "FAIL [$case_name]: $*" >&2
  if [[ -n ${log:-} && -f $log ]]; then
    echo "--- node output ---" >&2
    cat "$log" >&2
  fi
  exit 1
}

[[ $(id -u) -eq 0 ]] || fail "needs root (network namespaces and TUN interfaces)"
[[ -x $bin ]] || fail "no executable at $bin"

ns="ostrel-e2e-$$-$RANDOM"
tun=ostrel-e2e
workdir=$(mktemp -d)
log=$workdir/node.out
node_pid=

cleanup() {
  if [[ -n $node_pid ]] && kill -0 "$node_pid" 2>/dev/null; then
    kill -KILL "$node_pid" 2>/dev/null || true
    wait "$node_pid" 2>/dev/null || true
  fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_ns() { ip netns exec "$ns" "$@"; }

# Polls (at most ~30 s) until the node's output holds $1; fails early when
# the node has exited.
wait_for_output() {
  for _ in $(seq 300); do
    grep -qF -- "$1" "$log" && return 0
    kill -0 "$node_pid" 2>/dev/null || fail "node exited before logging \"$1\""
    sleep 0.1
  done
  fail "no \"$1\" in the node's output within 30 s"
}

# Waits (at most ~30 s) for the node to exit and sets exit_status.
wait_for_exit() {
  for _ in $(seq 300); do
    if ! kill -0 "$node_pid" 2>/dev/null; then
      exit_status=0
      wait "$node_pid" || exit_status=$?
      node_pid=
      return 0
    fi
    sleep 0.1
  done
  fail "node still running 30 s after it was told to stop"
}

# A fresh identity: the node ID (and private key) of a new configuration.
new_identity() {
  "$bin" -init-config -config "$workdir/$1.yaml" >/dev/null
}
field() { sed -n "s/^$1: //p" "$workdir/$2.yaml"; }

write_config() {
  new_identity self
  new_identity peer1
  new_identity peer2
  cat >"$workdir/node.yaml" <<YAML
log:
    level: info
    outputs: [stdout]
    color: false
tun:
    name: $tun
    mtu: 1400
    address: 10.99.0.1/24
private_key: $(field private_key self)
node_id: $(field node_id self)
peers:
    - id: $(field node_id peer1)
      routes:
          - cidr: 10.98.1.0/24
    - id: $(field node_id peer2)
      routes:
          - cidr: 10.98.2.0/24
            metric: 5
relay:
    enabled: false
    relay_servers: []
nat:
    enabled: false
    stun_servers: []
upnp:
    enabled: false
provider:
    enabled: false
transports:
    tcp: {enabled: false}
    kcp: {enabled: false}
    websocket: {enabled: false}
YAML
}

# Not through in_ns: $! must be the node itself (ip netns exec replaces
# itself with the command), not a subshell that would take the signals.
start_node() {
  ip netns exec "$ns" "$bin" -config "$workdir/node.yaml" >"$log" 2>&1 &
  node_pid=$!
}

# Checks, from the kernel's JSON, that the interface carries the address and
# that both peers' routes point into it with their metrics.
check_interface_and_routes() {
  local addr routes
  addr=$(in_ns ip -j addr show dev "$tun") || fail "interface $tun not found"
  routes=$(in_ns ip -j route show dev "$tun") || fail "cannot list routes of $tun"
  python3 - "$addr" "$routes" <<'PY' || fail "interface or routes not as configured"
import json, sys
addr, routes = json.loads(sys.argv[1]), json.loads(sys.argv[2])
local = {(a["local"], a["prefixlen"]) for a in addr[0]["addr_info"] if a["family"] == "inet"}
ok = True
if ("10.99.0.1", 24) not in local:
    print(f"address 10.99.0.1/24 missing: {sorted(local)}", file=sys.stderr)
    ok = False
metrics = {r["dst"]: r.get("metric", 0) for r in routes}
for dst, metric in (("10.98.1.0/24", 100), ("10.98.2.0/24", 5)):
    if metrics.get(dst) != metric:
        print(f"route {dst}: want metric {metric}, have {metrics.get(dst)}", file=sys.stderr)
        ok = False
sys.exit(0 if ok else 1)
PY
}

check_removed() {
  if in_ns ip link show dev "$tun" >/dev/null 2>&1; then
    fail "interface $tun still present after exit"
  fi
  local left
  left=$(in_ns ip -j route | python3 -c '
import json, sys
print(" ".join(r["dst"] for r in json.load(sys.stdin) if r["dst"].startswith("10.98.")))')
  [[ -z $left ]] || fail "routes left behind: $left"
}

stops_on_signal() {
  local sig=$1
  write_config
  start_node
  wait_for_output "System Status: tun_interface=$tun, active_peers=0, peers=[], active_routes=2"
  wait_for_output "Demo loop started: checking peers every 5s..."
  check_interface_and_routes

  kill -s "$sig" "$node_pid"
  wait_for_exit
  [[ $exit_status -eq 0 ]] || fail "exit status $exit_status after SIG$sig, want 0"
  grep -qF "Shutting down..." "$log" || fail "no \"Shutting down...\" logged"
  grep -qF "ostrel stopped" "$log" || fail "no \"ostrel stopped\" logged"
  check_removed
}

fails_when_tun_name_taken() {
  write_config
  in_ns ip link add "$tun" type veth peer name "$tun-peer"
  start_node
  wait_for_exit
  [[ $exit_status -eq 1 ]] || fail "exit status $exit_status, want 1"
  grep -qF "Failed to start controller: error=failed to start TUN: " "$log" ||
    fail "no \"Failed to start controller\" line"
  if grep -qF "ostrel started successfully" "$log"; then
    fail "the node reported a successful start"
  fi
}

ip netns add "$ns"
in_ns ip link set lo up

case $case_name in
  sigterm) stops_on_signal TERM ;;
  sigquit) stops_on_signal QUIT ;;
  tun-taken) fails_when_tun_name_taken ;;
  *) fail "unknown case" ;;
esac
echo "PASS [$case_name]"
