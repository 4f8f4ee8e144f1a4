"""Turns the RESULT lines of relay_load into the comparison tables (Markdown):
the relay against the floor, and pairs across two cluster nodes against
pairs within one, each for the runs the file holds.

    /usr/bin/python3 bench/compare_table.py RESULTS_FILE
"""

import datetime
import sys

# (row, relay target, scenario, field, unit); the floor's row is the same scenario.
ROWS = [
    ("CPU per 200 B text, one way", "relay", "oneway", "cpu_us_per_msg", "us"),
    ("CPU per 200 B text, both ways", "relay", "twoway", "cpu_us_per_msg", "us"),
    ("texts per second, one way", "relay", "oneway", "msgs_per_s", "msg/s"),
    ("texts per second, both ways", "relay", "twoway", "msgs_per_s", "msg/s"),
    ("CPU per established pair", "relay", "pairing", "cpu_us_per_pair", "us"),
    ("pairs per second", "relay", "pairing", "pairs_per_s", "pair/s"),
    ("CPU per 64 KiB binary", "relay", "binary64k", "cpu_us_per_msg", "us"),
    ("64 KiB binary throughput", "relay", "binary64k", "mib_per_s", "MiB/s"),
    ("latency p50 at the fixed rate", "relay", "latency", "p50_us", "us"),
    ("latency p99 at the fixed rate", "relay", "latency", "p99_us", "us"),
    ("latency p99.9 at the fixed rate", "relay", "latency", "p999_us", "us"),
    ("idle memory per connection", "relay", "idle", "kib_per_conn", "KiB"),
    ("RSS after all left, of before", "relay", "idle", "after_pct", "%"),
    ("wss: CPU per 200 B text, one way", "relay-tls", "oneway", "cpu_us_per_msg", "us"),
    ("wss: CPU per 200 B text, both ways", "relay-tls", "twoway", "cpu_us_per_msg", "us"),
    ("wss: idle memory per connection", "relay-tls", "idle", "kib_per_conn", "KiB"),
    ("wss: RSS after all left, of before", "relay-tls", "idle", "after_pct", "%"),
    ("wss: CPU per established idle pair", "relay-tls", "idle", "cpu_us_per_pair", "us"),
]

# (row, scenario, field, unit); cross-node's row is the same field of the other target.
CLUSTER_ROWS = [
    ("CPU per 200 B text, one way: relays", "oneway", "cpu_us_per_msg", "us"),
    ("CPU per 200 B text, one way: nats-server", "oneway", "nats_cpu_us_per_msg", "us"),
    ("CPU per 200 B text, one way: all", "oneway", "all_cpu_us_per_msg", "us"),
    ("CPU per 200 B text, both ways: relays", "twoway", "cpu_us_per_msg", "us"),
    ("CPU per 200 B text, both ways: nats-server", "twoway", "nats_cpu_us_per_msg", "us"),
    ("CPU per 200 B text, both ways: all", "twoway", "all_cpu_us_per_msg", "us"),
    ("texts per second, one way", "oneway", "msgs_per_s", "msg/s"),
    ("texts per second, both ways", "twoway", "msgs_per_s", "msg/s"),
    ("latency p50 at the fixed rate", "latency", "p50_us", "us"),
    ("latency p99 at the fixed rate", "latency", "p99_us", "us"),
    ("latency p99.9 at the fixed rate", "latency", "p999_us", "us"),
    ("CPU per 64 KiB binary: all", "binary64k", "all_cpu_us_per_msg", "us"),
    ("64 KiB binary throughput", "binary64k", "mib_per_s", "MiB/s"),
    ("pairs per second", "pairing", "pairs_per_s", "pair/s"),
    ("CPU per established pair: relays", "pairing", "cpu_us_per_pair", "us"),
    ("CPU per established pair: nats-server", "pairing", "nats_cpu_us_per_pair", "us"),
    ("CPU per established pair: all", "pairing", "all_cpu_us_per_pair", "us"),
    ("registry transitions in the pairing run", "registry", "ops", "ops"),
    ("registry transition p50", "registry", "p50_us", "us"),
    ("registry transition p99", "registry", "p99_us", "us"),
    ("node B killed: first notice on node A", "nodedeath", "first_ms", "ms"),
    ("node B killed: last notice on node A", "nodedeath", "last_ms", "ms"),
]


def read_results(path):
    results = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.startswith("RESULT "):
                continue
            fields = dict(item.split("=", 1) for item in line.split()[1:] if "=" in item)
            results[(fields.get("target"), fields.get("scenario"))] = fields
    return results


def number(text):
    """A measured figure, or None; the generator writes -1 for what it could not read."""
    try:
        value = float(text)
    except (TypeError, ValueError):
        return None
    return value if value >= 0 else None


def show(value):
    if value is None:
        return "-"
    if abs(value) >= 100:
        return f"{value:.0f}"
    return f"{value:.2f}" if abs(value) < 10 else f"{value:.1f}"


def floor_table(results):
    print(f"Relay vs. floor, {datetime.date.today().isoformat()} (servers on core 1, generator on core 0)\n")
    print("| measure | unit | relay | floor | relay/floor |")
    print("|---|---|---:|---:|---:|")
    for label, target, scenario, field, unit in ROWS:
        relay = number(results.get((target, scenario), {}).get(field))
        floor = number(results.get(("floor", scenario), {}).get(field))
        ratio = relay / floor if relay is not None and floor else None
        print(f"| {label} | {unit} | {show(relay)} | {show(floor)} | {show(ratio)} |")
    print()


def cluster_table(results):
    def get(target, scenario, field):
        return number(results.get((target, scenario), {}).get(field))

    print(f"Cross-node vs. same-node, {datetime.date.today().isoformat()}"
          " (two relay nodes and nats-server on core 1, generator on core 0)\n")
    print("| measure | unit | same-node | cross-node | cross/same |")
    print("|---|---|---:|---:|---:|")
    for label, scenario, field, unit in CLUSTER_ROWS:
        same = get("cluster-same", scenario, field)
        cross = get("cluster-cross", scenario, field)
        ratio = cross / same if cross is not None and same else None
        print(f"| {label} | {unit} | {show(same)} | {show(cross)} | {show(ratio)} |")
    print()
    goals = []
    for way, scenario in (("one way", "oneway"), ("both ways", "twoway")):
        same = get("cluster-same", scenario, "all_cpu_us_per_msg")
        cross = get("cluster-cross", scenario, "all_cpu_us_per_msg")
        if same and cross is not None:
            ratio = cross / same
            goals.append(f"CPU per relayed text {way}, all processes, cross/same {ratio:.2f}"
                         f" (goal at most 3: {'met' if ratio <= 3 else 'missed'})")
    same, cross = get("cluster-same", "latency", "p99_us"), get("cluster-cross", "latency", "p99_us")
    if same is not None and cross is not None:
        added = cross - same
        goals.append(f"p99 added at the fixed rate {added:.0f} us"
                     f" (goal at most 1000 us: {'met' if added <= 1000 else 'missed'})")
    pairs = get("cluster-cross", "pairing", "pairs_per_s")
    if pairs is not None:
        goals.append(f"cross-node pairs per second {pairs:.0f}"
                     f" (goal at least 1000: {'met' if pairs >= 1000 else 'missed'})")
    for goal in goals:
        print(f"- {goal}")
    if goals:
        print()


def main():
    results = read_results(sys.argv[1])
    targets = {target for target, _ in results}
    if targets - {"cluster-same", "cluster-cross"}:
        floor_table(results)
    if targets & {"cluster-same", "cluster-cross"}:
        cluster_table(results)
    problems = []
    for (target, scenario), fields in sorted(results.items()):
        bad = {k: fields[k] for k in ("lost", "misordered", "errors", "failed") if fields.get(k, "0") != "0"}
        if bad:
            problems.append(f"{scenario} against {target}: " + ", ".join(f"{k}={v}" for k, v in bad.items()))
    if problems:
        print("Problems: " + "; ".join(problems))
    else:
        print(f"Every message of every run arrived, in order ({len(results)} runs).")


if __name__ == "__main__":
    main()
