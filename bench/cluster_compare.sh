#!/usr/bin/env bash
# Pairs within one relay node against pairs across two, in one run: starts
# a NATS server and two relay nodes joined through it, all three pinned to
# core 1, and drives them from core 0 with relay_load. Each scenario runs
# twice in a row, Agent and App on node A ("cluster-same"), then the Agent
# on A and the App on B ("cluster-cross"); the CPU of both relays and of the
# NATS server counts in both, so the two differ only in where the App is.
# Last, node B is killed with pairs across and the time until node A's
# clients are told is taken. Loopback only.
#
#   bench/cluster_compare.sh    (bench/compare.sh runs it after its own scenarios)
#
# Alone it writes build/release/bench/cluster-results.txt and prints its
# table; with BENCH_RESULTS set it appends to that file and prints nothing
# but progress. Sizes, all optional (the BENCH_* ones are compare.sh's):
#   BENCH_CLUSTER_MESSAGES=BENCH_MESSAGES (400000)  200-byte texts per one-way and two-way run
#   BENCH_PAIRS, BENCH_WINDOW, BENCH_RATE, BENCH_LATENCY_SECONDS,
#   BENCH_PAIRING_PAIRS, BENCH_PAIRING_CONCURRENCY, BENCH_BINARY_MESSAGES, BENCH_BINARY_PAIRS
#   BENCH_DEATH_PAIRS=1000      pairs across the nodes when node B is killed
#   BENCH_SKIP_BUILD=1          use the binaries already in build/release
set -euo pipefail
cd "$(dirname "$0")/.."

: "${BENCH_MESSAGES:=400000}"
: "${BENCH_CLUSTER_MESSAGES:=$BENCH_MESSAGES}"
: "${BENCH_PAIRS:=100}"
: "${BENCH_WINDOW:=32}"
: "${BENCH_RATE:=20000}"
: "${BENCH_LATENCY_SECONDS:=5}"
: "${BENCH_PAIRING_PAIRS:=2000}"
: "${BENCH_PAIRING_CONCURRENCY:=50}"
: "${BENCH_BINARY_MESSAGES:=20000}"
: "${BENCH_BINARY_PAIRS:=20}"
: "${BENCH_DEATH_PAIRS:=1000}"
: "${BENCH_SERVER_SECONDS:=600}"
: "${BENCH_SCENARIO_SECONDS:=150}"

relay=build/release/oskrel-relay
load=build/release/bench/relay_load
nats=$(command -v nats-server || true)
if [[ -z $nats ]]; then
  echo "nats-server is not installed (apt-get install nats-server)" >&2
  exit 1
fi

if [[ ${BENCH_SKIP_BUILD:-0} != 1 ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j2 --target oskrel-relay relay_load
fi

own_results=0
if [[ -z ${BENCH_RESULTS:-} ]]; then
  BENCH_RESULTS=build/release/bench/cluster-results.txt
  own_results=1
  : >"$BENCH_RESULTS"
fi
results=$BENCH_RESULTS
server_log=build/release/bench/cluster-relay.log
: >"$server_log"

work=$(mktemp -d)
timeouts=()
# The relays go before the NATS server, which they would otherwise log as lost.
stop_all() {
  local i
  # `timeout` passes the TERM on to the process it runs.
  for ((i = ${#timeouts[@]} - 1; i >= 0; i--)); do
    kill "${timeouts[i]}" 2>/dev/null || true
    wait "${timeouts[i]}" 2>/dev/null || true
  done
  timeouts=()
}
trap 'stop_all; rm -rf "$work"' EXIT

source bench/free_port.sh

# listener_pid PORT NAME: the process listening on PORT, once it does.
listener_pid() {
  local pid
  for _ in $(seq 200); do
    pid=$(ss -ltnpH "sport = :$1" | grep -o "\"${2:0:15}\",pid=[0-9]*" | head -n 1 | cut -d= -f2 || true)
    if [[ -n $pid ]]; then
      echo "$pid"
      return 0
    fi
    sleep 0.1
  done
  echo "nothing called $2 listens on $1" >&2
  return 1
}

nats_port=$(free_port)
timeout "$BENCH_SERVER_SECONDS" taskset -c 1 "$nats" -a 127.0.0.1 -p "$nats_port" -js -sd "$work/nats" \
  2>>"$server_log" >&2 &
timeouts+=($!)
nats_pid=$(listener_pid "$nats_port" nats-server)

# start_node NAME: a relay node on core 1; sets port_NAME, pid_NAME and health_NAME.
start_node() {
  local port health
  port=$(free_port)
  health=$(free_port)
  RELAY_LOG=warn RELAY_HEALTH_ADDR=127.0.0.1:$health RELAY_CLUSTER_NATS_URL=nats://127.0.0.1:$nats_port \
    RELAY_CLUSTER_NODE="bench-$1" timeout "$BENCH_SERVER_SECONDS" \
    taskset -c 1 "$relay" "127.0.0.1:$port" 2>>"$server_log" &
  timeouts+=($!)
  printf -v "port_$1" %s "$port"
  printf -v "health_$1" %s "$health"
  # The node listens only once it has joined.
  printf -v "pid_$1" %s "$(listener_pid "$port" "$(basename "$relay")")"
}
start_node a
start_node b
echo "nats-server $nats_pid on $nats_port, node A $pid_a on $port_a, node B $pid_b on $port_b (all on core 1)" >&2

metrics() {
  /usr/bin/python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' \
    "http://127.0.0.1:$1/metrics"
}

failures=0
# run same|cross SCENARIO [relay_load options...]
run() {
  local where=$1 scenario=$2 app_port
  shift 2
  app_port=$port_a
  [[ $where == cross ]] && app_port=$port_b
  echo "== $scenario, cluster-$where" >&2
  if ! taskset -c 0 "$load" --scenario "$scenario" --mode ws --port "$port_a" --app-port "$app_port" \
      --pids "$pid_a,$pid_b" --nats-pid "$nats_pid" --target "cluster-$where" \
      --max-seconds "$BENCH_SCENARIO_SECONDS" "$@" | tee -a "$results"; then
    echo "!! $scenario, cluster-$where: loss, disorder, errors or time limit (see above)" >&2
    failures=$((failures + 1))
  fi
}

started=$(date +%s)
for where in same cross; do
  run "$where" oneway --pairs "$BENCH_PAIRS" --window "$BENCH_WINDOW" --messages "$BENCH_CLUSTER_MESSAGES"
done
for where in same cross; do
  run "$where" twoway --pairs "$BENCH_PAIRS" --window "$BENCH_WINDOW" --messages "$BENCH_CLUSTER_MESSAGES"
done
for where in same cross; do
  run "$where" latency --pairs "$BENCH_PAIRS" --rate "$BENCH_RATE" --seconds "$BENCH_LATENCY_SECONDS"
done
for where in same cross; do
  # Every transition of the run is one of its pairs'; both nodes make them.
  metrics "$health_a" >"$work/a0"
  metrics "$health_b" >"$work/b0"
  run "$where" pairing --pairs "$BENCH_PAIRING_PAIRS" --concurrency "$BENCH_PAIRING_CONCURRENCY"
  metrics "$health_a" >"$work/a1"
  metrics "$health_b" >"$work/b1"
  /usr/bin/python3 bench/registry_histogram.py "cluster-$where" "$work/a0" "$work/a1" "$work/b0" "$work/b1" |
    tee -a "$results"
done
for where in same cross; do
  run "$where" binary64k --pairs "$BENCH_BINARY_PAIRS" --messages "$BENCH_BINARY_MESSAGES"
done
run cross nodedeath --pairs "$BENCH_DEATH_PAIRS" --kill-pid "$pid_b"
stop_all

echo "Cluster results: $results ($(($(date +%s) - started)) s of load)" >&2
if ((own_results)); then
  /usr/bin/python3 bench/compare_table.py "$results"
fi
if ((failures)); then
  echo "$failures cluster scenario(s) reported loss, disorder, errors or hit the time limit" >&2
  exit 1
fi
