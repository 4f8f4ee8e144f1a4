#!/usr/bin/env bash
# The soak: a release relay (and a second one serving TLS) under the fault
# mix for SOAK_SECONDS (600 by default), judged at the end by what it shows
# from outside. Exit status 1 on any anomaly. See bench/README.md, "Soak".
#
#   bench/soak.sh                      # 10 minutes
#   SOAK_SECONDS=60 bench/soak.sh      # a short run
#
# SOAK_SEED repeats each lane's choices; SOAK_SKIP_BUILD=1 uses the binaries
# already in build/release.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${SOAK_SECONDS:-600}
build=build/release
if [[ -z ${SOAK_SKIP_BUILD:-} ]]; then
  [[ -f $build/build.ninja ]] || cmake --preset release >/dev/null
  cmake --build --preset release -j2 --target oskrel-relay relay_soak
fi

# The relays on one core and the clients on the other, as bench/compare.sh
# does, when there are two to choose from.
relay_pin=() soak_pin=()
if command -v taskset >/dev/null && [[ $(nproc) -ge 2 ]]; then
  relay_pin=(taskset -c 1) soak_pin=(taskset -c 0)
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Starts a relay; its log (warnings and errors only) goes to $work/<name>.log.
start_relay() {  # name port health_port [cert key]
  local name=$1 port=$2 health=$3; shift 3
  RELAY_LOG=warn RELAY_HEALTH_ADDR=127.0.0.1:$health \
    "${relay_pin[@]}" "$build/oskrel-relay" "127.0.0.1:$port" "$@" 2>"$work/$name.log" &
  pids+=($!)
  for _ in $(seq 100); do
    if python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$health/', timeout=1)" 2>/dev/null; then
      return
    fi
    sleep 0.1
  done
  echo "soak: the $name relay did not come up" >&2
  cat "$work/$name.log" >&2
  exit 1
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

port=$(free_port) health=$(free_port)
start_relay plain "$port" "$health"
plain_pid=${pids[-1]}
tls_port=$(free_port) tls_health=$(free_port)
start_relay tls "$tls_port" "$tls_health" "$work/cert.pem" "$work/key.pem"
tls_pid=${pids[-1]}

args=(--port "$port" --health-port "$health" --pid "$plain_pid"
      --tls-port "$tls_port" --tls-health-port "$tls_health" --tls-pid "$tls_pid" --seconds "$seconds")
[[ -n ${SOAK_SEED:-} ]] && args+=(--seed "$SOAK_SEED")
status=0
"${soak_pin[@]}" "$build/bench/relay_soak" "${args[@]}" || status=$?

# What the relays logged at warning level and above, by kind (addresses and keys left out).
for name in plain tls; do
  echo
  echo "== $name relay log, warnings and errors by kind"
  sed -E 's/^\[[^]]*\] //; s/(from|for|via|Connection|client) [[0-9][]0-9.:[a-f]*/\1 <peer>/g; s/token .*/token <key>/' \
    "$work/$name.log" | sort | uniq -c | sort -rn | head -20
done
exit "$status"
