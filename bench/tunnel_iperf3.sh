#!/usr/bin/env bash
# TCP throughput through the tunnel against the raw link it runs over.
#
#   namespace ostrel-bench-a-<pid>             namespace ostrel-bench-b-<pid>
#   +--------------------------------+         +--------------------------------+
#   | node a: TUN ostrel0 10.88.1.1  |         | node b: TUN ostrel0 10.88.2.1  |
#   |   iperf3 client                |         |   iperf3 server                |
#   |        veth0 192.168.88.1 =====+=========+===== veth0 192.168.88.2        |
#   +--------------------------------+         +--------------------------------+
#
# The two nodes link over TCP on the veth pair. iperf3 runs for SECONDS (10)
# with 1 stream and with 4 streams, first between the TUN addresses (through
# both nodes and the encrypted link), then between the veth addresses (the
# raw link); it prints both and the tunnel's share of the raw figure.
#
# Usage (as root): bench/tunnel_iperf3.sh [OSTREL_BINARY] [SECONDS]
#   OSTREL_BINARY defaults to build/release/src/ostrel.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${1:-$PWD/build/release/src/ostrel}
seconds=${2:-10}
[[ $(id -u) -eq 0 ]] || { echo "tunnel_iperf3: needs root" >&2; exit 1; }
[[ -x $bin ]] || { echo "tunnel_iperf3: no executable at $bin (build the release preset)" >&2; exit 1; }

workdir=$(mktemp -d)
ns_a="ostrel-bench-a-$$"
ns_b="ostrel-bench-b-$$"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do
    if kill -0 "$p" 2>/dev/null; then
      kill -KILL "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
die() {
  echo "tunnel_iperf3: $*" >&2
  cat "$workdir"/*.log >&2 2>/dev/null || true
  exit 1
}

for node in a b; do
  "$bin" -init-config -config "$workdir/$node.id.yaml" >/dev/null
done
field() { sed -n "s/^$1: //p" "$workdir/$2.id.yaml"; }
write_config() {  # NODE TUN_ADDRESS PEER PEER_ADDRESS PEER_RANGE
  cat >"$workdir/$1.yaml" <<YAML
log: {level: warn, outputs: [stdout], color: false}
tun: {name: ostrel0, mtu: 1400, address: $2}
private_key: $(field private_key "$1")
peers:
    - id: $(field node_id "$3")
      addresses: [$4]
      routes: [{cidr: $5}]
relay: {enabled: false, relay_servers: []}
nat: {enabled: false, stun_servers: []}
upnp: {enabled: false}
provider: {enabled: false}
transports:
    tcp: {enabled: true, port: 51000}
    kcp: {enabled: false, port: 51001}
    websocket: {enabled: false, port: 51002, path: /ws}
YAML
}
write_config a 10.88.1.1/24 b tcp://192.168.88.2:51000 10.88.2.0/24
write_config b 10.88.2.1/24 a tcp://192.168.88.1:51000 10.88.1.0/24

ip netns add "$ns_a"
ip netns add "$ns_b"
ip link add veth0 netns "$ns_a" type veth peer name veth0 netns "$ns_b"
ip -n "$ns_a" addr add 192.168.88.1/24 dev veth0
ip -n "$ns_b" addr add 192.168.88.2/24 dev veth0
for ns in "$ns_a" "$ns_b"; do
  ip -n "$ns" link set lo up
  ip -n "$ns" link set veth0 up
done

ip netns exec "$ns_a" "$bin" -config "$workdir/a.yaml" >"$workdir/a.log" 2>&1 &
pids+=($!)
ip netns exec "$ns_b" "$bin" -config "$workdir/b.yaml" >"$workdir/b.log" 2>&1 &
pids+=($!)

# The link is up once a ping crosses it (at most ~30 s).
linked=
for _ in $(seq 20); do
  if ip netns exec "$ns_a" ping -c 1 -W 1 -I 10.88.1.1 10.88.2.1 >/dev/null 2>&1; then
    linked=yes
    break
  fi
  sleep 0.5  # the TUN address may not be there yet, which fails at once
done
[[ -n $linked ]] || die "the nodes did not link"

ip netns exec "$ns_b" iperf3 -s -p 5201 >"$workdir/iperf-server.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  ip netns exec "$ns_b" ss -Hltn "sport = :5201" | grep -q . && break
  sleep 0.1
done

# measure FROM TO STREAMS: received bits per second of one iperf3 run.
measure() {
  local json
  json=$(ip netns exec "$ns_a" timeout $((seconds + 30)) iperf3 -c "$2" -B "$1" -p 5201 \
    -t "$seconds" -P "$3" -J) || die "iperf3 $1 -> $2 failed: $json"
  python3 -c 'import json, sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))' \
    <<<"$json"
}

echo "iperf3 TCP, $seconds s per run, $(nproc) CPUs, $("$bin" -version 2>&1 | head -1)"
printf '%-10s %14s %14s %8s\n' streams "tunnel Mbit/s" "veth Mbit/s" ratio
for streams in 1 4; do
  tunnel=$(measure 10.88.1.1 10.88.2.1 "$streams")
  raw=$(measure 192.168.88.1 192.168.88.2 "$streams")
  python3 - "$streams" "$tunnel" "$raw" <<'PY'
import sys
streams, tunnel, raw = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
print(f"{streams:<10} {tunnel / 1e6:14.0f} {raw / 1e6:14.0f} {tunnel / raw:8.3f}")
PY
done
