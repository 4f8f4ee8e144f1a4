"""Turns the RESULT lines of relay_load into the comparison table (Markdown).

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


def main():
    results = read_results(sys.argv[1])
    print(f"Relay vs. floor, {datetime.date.today().isoformat()} (servers on core 1, generator on core 0)\n")
    print("| measure | unit | relay | floor | relay/floor |")
    print("|---|---|---:|---:|---:|")
    for label, target, scenario, field, unit in ROWS:
        relay = number(results.get((target, scenario), {}).get(field))
        floor = number(results.get(("floor", scenario), {}).get(field))
        ratio = relay / floor if relay is not None and floor else None
        print(f"| {label} | {unit} | {show(relay)} | {show(floor)} | {show(ratio)} |")
    print()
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
