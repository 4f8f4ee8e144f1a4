#!/usr/bin/env bash
# The relay against the floor, in one run: builds the release binaries,
# starts each server pinned to core 1, drives it from core 0 with
# relay_load, and prints absolute figures and relay/floor ratios as a
# Markdown table. Loopback only; every server is stopped at the end, and
# each also stops by itself after BENCH_SERVER_SECONDS. Then
# bench/cluster_compare.sh adds pairs across two cluster nodes against pairs
# within one (its sizes are documented there) to the same results and table.
#
#   bench/compare.sh            (the defaults take a few minutes on 2 cores)
#
# Sizes, all optional:
#   BENCH_MESSAGES=400000       200-byte texts per one-way and two-way run (ws, floor)
#   BENCH_WSS_MESSAGES=200000   the same over TLS
#   BENCH_PAIRS=100             pairs for those runs and the latency run
#   BENCH_WINDOW=32             messages in flight per pair and direction
#   BENCH_RATE=20000            offered rate of the latency run (msg/s, all pairs)
#   BENCH_LATENCY_SECONDS=5
#   BENCH_PAIRING_PAIRS=2000    pairs that come and go, BENCH_PAIRING_CONCURRENCY=50 at a time
#   BENCH_BINARY_MESSAGES=20000 64 KiB binaries over BENCH_BINARY_PAIRS=20 pairs
#   BENCH_IDLE_PAIRS=9000       idle pairs held (two connections each)
#   BENCH_WSS_IDLE_PAIRS=2000   the same over TLS (each costs the relay two RSA handshakes)
#   BENCH_SKIP_BUILD=1          use the binaries already in build/release
#   BENCH_SKIP_CLUSTER=1        leave the cluster scenarios out
#   BENCH_RELAY=PATH            measure another relay binary (an earlier build, for a before/after)
set -euo pipefail
cd "$(dirname "$0")/.."

: "${BENCH_MESSAGES:=400000}"
: "${BENCH_WSS_MESSAGES:=200000}"
: "${BENCH_PAIRS:=100}"
: "${BENCH_WINDOW:=32}"
: "${BENCH_RATE:=20000}"
: "${BENCH_LATENCY_SECONDS:=5}"
: "${BENCH_PAIRING_PAIRS:=2000}"
: "${BENCH_PAIRING_CONCURRENCY:=50}"
: "${BENCH_BINARY_MESSAGES:=20000}"
: "${BENCH_BINARY_PAIRS:=20}"
: "${BENCH_IDLE_PAIRS:=9000}"
: "${BENCH_WSS_IDLE_PAIRS:=2000}"
: "${BENCH_SERVER_SECONDS:=600}"
# A scenario that runs longer than this is cut short and reported as such.
: "${BENCH_SCENARIO_SECONDS:=150}"

relay=${BENCH_RELAY:-build/release/oskrel-relay}
floor=build/release/bench/floor_relay
load=build/release/bench/relay_load

if [[ ${BENCH_SKIP_BUILD:-0} != 1 ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j2 --target oskrel-relay relay_load floor_relay
fi

work=$(mktemp -d)
results=build/release/bench/compare-results.txt
server_log=build/release/bench/compare-relay.log
: >"$results"
: >"$server_log"
server_pid=""
timeout_pid=""

# `timeout` passes the TERM on to the server it runs.
stop_server() {
  if [[ -n $timeout_pid ]]; then
    kill "$timeout_pid" 2>/dev/null || true
    wait "$timeout_pid" 2>/dev/null || true
  fi
  timeout_pid=""
  server_pid=""
}
trap 'stop_server; rm -rf "$work"' EXIT

source bench/free_port.sh

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -days 2 -subj /CN=localhost 2>/dev/null

# start_server relay|relay-tls|floor: a fresh server on core 1; sets server_pid and port.
start_server() {
  port=$(free_port)
  case $1 in
    relay)
      RELAY_LOG=warn RELAY_HEALTH_ADDR=127.0.0.1:$(free_port) timeout "$BENCH_SERVER_SECONDS" \
        taskset -c 1 "$relay" "127.0.0.1:$port" 2>>"$server_log" &
      ;;
    relay-tls)
      RELAY_LOG=warn RELAY_HEALTH_ADDR=127.0.0.1:$(free_port) timeout "$BENCH_SERVER_SECONDS" \
        taskset -c 1 "$relay" "127.0.0.1:$port" "$work/cert.pem" "$work/key.pem" 2>>"$server_log" &
      ;;
    floor)
      timeout "$BENCH_SERVER_SECONDS" taskset -c 1 "$floor" "127.0.0.1:$port" "$BENCH_SERVER_SECONDS" &
      ;;
  esac
  timeout_pid=$!
  local name
  name=$(basename "$([[ $1 == floor ]] && echo "$floor" || echo "$relay")")
  for _ in $(seq 100); do
    # The process that listens on the port is the one whose CPU and memory count.
    server_pid=$(ss -ltnpH "sport = :$port" | grep -o "\"${name:0:15}\",pid=[0-9]*" | head -n 1 | cut -d= -f2 || true)
    if [[ -n $server_pid ]]; then return 0; fi
    if ! kill -0 "$timeout_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "server $1 did not start listening on $port" >&2
  exit 1
}

failures=0
# run TARGET MODE SCENARIO [relay_load options...]
run() {
  local target=$1 mode=$2 scenario=$3
  shift 3
  echo "== $scenario against $target ($mode)" >&2
  if ! taskset -c 0 "$load" --scenario "$scenario" --mode "$mode" --port "$port" --pid "$server_pid" \
      --target "$target" --max-seconds "$BENCH_SCENARIO_SECONDS" "$@" | tee -a "$results"; then
    echo "!! $scenario against $target ($mode): loss, disorder, errors or time limit (see above)" >&2
    failures=$((failures + 1))
  fi
}

started=$(date +%s)
traffic() {
  local target=$1 mode=$2 messages=$3
  run "$target" "$mode" oneway --pairs "$BENCH_PAIRS" --window "$BENCH_WINDOW" --messages "$messages"
  run "$target" "$mode" twoway --pairs "$BENCH_PAIRS" --window "$BENCH_WINDOW" --messages "$messages"
}

for target in relay floor; do
  mode=ws
  [[ $target == floor ]] && mode=floor
  start_server "$target"
  traffic "$target" "$mode" "$BENCH_MESSAGES"
  run "$target" "$mode" latency --pairs "$BENCH_PAIRS" --rate "$BENCH_RATE" --seconds "$BENCH_LATENCY_SECONDS"
  run "$target" "$mode" pairing --pairs "$BENCH_PAIRING_PAIRS" --concurrency "$BENCH_PAIRING_CONCURRENCY"
  run "$target" "$mode" binary64k --pairs "$BENCH_BINARY_PAIRS" --messages "$BENCH_BINARY_MESSAGES"
  stop_server
  # Memory is measured on a fresh process, so "before" is the empty server.
  start_server "$target"
  run "$target" "$mode" idle --pairs "$BENCH_IDLE_PAIRS"
  stop_server
done

start_server relay-tls
traffic relay-tls wss "$BENCH_WSS_MESSAGES"
stop_server
start_server relay-tls
run relay-tls wss idle --pairs "$BENCH_WSS_IDLE_PAIRS"
stop_server

if [[ ${BENCH_SKIP_CLUSTER:-0} != 1 ]]; then
  if ! BENCH_SKIP_BUILD=1 BENCH_RESULTS=$results BENCH_MESSAGES=$BENCH_MESSAGES BENCH_PAIRS=$BENCH_PAIRS \
      BENCH_WINDOW=$BENCH_WINDOW BENCH_RATE=$BENCH_RATE BENCH_LATENCY_SECONDS=$BENCH_LATENCY_SECONDS \
      BENCH_PAIRING_PAIRS=$BENCH_PAIRING_PAIRS BENCH_PAIRING_CONCURRENCY=$BENCH_PAIRING_CONCURRENCY \
      BENCH_BINARY_MESSAGES=$BENCH_BINARY_MESSAGES BENCH_BINARY_PAIRS=$BENCH_BINARY_PAIRS \
      BENCH_SERVER_SECONDS=$BENCH_SERVER_SECONDS BENCH_SCENARIO_SECONDS=$BENCH_SCENARIO_SECONDS \
      bench/cluster_compare.sh; then
    failures=$((failures + 1))
  fi
fi

elapsed=$(($(date +%s) - started))
echo >&2
echo "Results: $results (${elapsed} s of load, $(date -u +%F))" >&2
/usr/bin/python3 bench/compare_table.py "$results"
if ((failures)); then
  echo "$failures scenario(s) reported loss, disorder, errors or hit the time limit" >&2
  exit 1
fi
