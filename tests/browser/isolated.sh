#!/bin/sh
# Runs a command in a network namespace of its own: loopback, plus a veth
# pair whose one address (198.18.0.1, a benchmarking range) and default route
# give WebRTC a host candidate. Chromium offers no loopback candidates, and
# this way the peer-to-peer traffic cannot reach any network, nor can
# anything else the command does. Without the right to make a namespace
# (not root), the command runs on the host's network instead.
set -eu
if unshare --net true 2>/dev/null; then
  exec unshare --net -- sh -euc '
    ip link set lo up
    ip link add rt0 type veth peer name rt1
    ip addr add 198.18.0.1/24 dev rt0
    ip link set rt1 up
    ip link set rt0 up
    ip route add default via 198.18.0.2 dev rt0
    exec "$@"' sh "$@"
fi
echo "isolated.sh: no network namespace here; running on the host network" >&2
exec "$@"
