"""Runs every benchmarks/bench_*.py and prints our figures beside their peers'.

    python benchmarks/run.py [name-substring ...]

Each module's `run()` returns rows {"name", "ours", "peer", "peer_name", "goal"}
(and optionally "unit": "s" per operation, the default, or "bytes"); both sides
of a row are measured in this run, on this machine. A goal reads "<= 1.2x"
(ours/peer at most 1.2) or ">= 100x faster" (peer/ours at least 100).
"""

import importlib
import re
import sys
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def goal_met(goal: str, ratio: float):
    """Whether ours/peer meets the goal text; None when the text is not understood."""
    match = re.fullmatch(r"\s*(<=|>=|<|>)\s*([0-9.]+)\s*x(\s+faster)?\s*", goal)
    if not match:
        return None
    op, bound, faster = match.group(1), float(match.group(2)), bool(match.group(3))
    value = (1 / ratio if ratio else float("inf")) if faster else ratio
    return {"<=": value <= bound, ">=": value >= bound, "<": value < bound, ">": value > bound}[op]


def fmt(value: float, unit: str) -> str:
    if unit == "bytes":
        return f"{value / 2**20:.1f} MiB"
    for scale, suffix in ((1, "s"), (1e-3, "ms"), (1e-6, "us"), (1e-9, "ns")):
        if value >= scale:
            return f"{value / scale:.3g} {suffix}"
    return f"{value / 1e-9:.3g} ns"


def main(argv):
    modules = sorted(p.stem for p in HERE.glob("bench_*.py"))
    if argv:
        modules = [m for m in modules if any(a in m for a in argv)]
    rows, broken = [], []
    for name in modules:
        print(f"running {name} ...", file=sys.stderr, flush=True)
        try:
            for row in importlib.import_module(name).run():
                rows.append(dict(row, module=name))
        except Exception:
            broken.append(name)
            traceback.print_exc()

    header = ("benchmark", "ours", "peer", "ours/peer", "goal", "met", "peer is")
    table = []
    for row in rows:
        unit = row.get("unit", "s")
        ratio = row["ours"] / row["peer"] if row["peer"] else float("inf")
        met = goal_met(row["goal"], ratio)
        table.append((row["name"], fmt(row["ours"], unit), fmt(row["peer"], unit), f"{ratio:.3g}",
                      row["goal"], {True: "yes", False: "NO", None: "?"}[met], row["peer_name"]))
    widths = [max(len(str(r[i])) for r in [header, *table]) for i in range(len(header))]
    for line in [header, tuple("-" * w for w in widths), *table]:
        print("  ".join(str(c).ljust(w) for c, w in zip(line, widths)).rstrip())
    if broken:
        print(f"\nbenchmark modules that failed: {', '.join(broken)}", file=sys.stderr)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
