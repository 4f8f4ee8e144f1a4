"""The registry transitions of one run, from the relays' /metrics before and after it.

    /usr/bin/python3 bench/registry_histogram.py TARGET BEFORE AFTER [BEFORE AFTER]...

Each BEFORE/AFTER pair is one node's /metrics text; the nodes' differences
are summed into one histogram of `relay_cluster_registry_seconds`, and one
`RESULT scenario=registry ...` line goes to stdout. Quantiles are
interpolated within their bucket as Prometheus' histogram_quantile does,
so they are only as fine as the buckets.
"""

import sys

FAMILY = "relay_cluster_registry_seconds"


def read(path):
    """(upper bound in seconds -> cumulative count, sum in seconds)."""
    buckets, total = {}, 0.0
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith(FAMILY + "_bucket{le=\""):
                bound = line.split('"')[1]
                buckets[float("inf") if bound == "+Inf" else float(bound)] = float(line.split()[-1])
            elif line.startswith(FAMILY + "_sum "):
                total = float(line.split()[-1])
    return buckets, total


def quantile(q, bounds, counts):
    """Prometheus' interpolation; in the +Inf bucket, the highest finite bound."""
    if not counts or counts[-1] == 0:
        return None
    rank = q * counts[-1]
    below, lower = 0.0, 0.0
    for bound, count in zip(bounds, counts):
        if count >= rank:
            if bound == float("inf"):
                return lower
            if count == below:
                return bound
            return lower + (bound - lower) * (rank - below) / (count - below)
        below, lower = count, bound
    return lower


def main():
    target, paths = sys.argv[1], sys.argv[2:]
    if not paths or len(paths) % 2:
        sys.exit(__doc__)
    delta, total = {}, 0.0
    for before_path, after_path in zip(paths[::2], paths[1::2]):
        (before, sum_before), (after, sum_after) = read(before_path), read(after_path)
        for bound, count in after.items():
            delta[bound] = delta.get(bound, 0.0) + count - before.get(bound, 0.0)
        total += sum_after - sum_before
    bounds = sorted(delta)
    counts = [delta[b] for b in bounds]
    ops = counts[-1] if counts else 0

    def us(value):
        return f"{value * 1e6:.0f}" if value is not None else "-1"

    print(f"RESULT scenario=registry target={target} mode=ws ops={ops:.0f}"
          f" mean_us={us(total / ops if ops else None)}"
          f" p50_us={us(quantile(0.5, bounds, counts))} p99_us={us(quantile(0.99, bounds, counts))}")


if __name__ == "__main__":
    main()
