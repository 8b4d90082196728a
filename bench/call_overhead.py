"""Per-call cost of trivial members of the module, one line per figure (ns per call)."""

import os
import sys
import timeit

sys.path.insert(0, os.environ.get("TARNWICK_BUILD", os.path.join(os.path.dirname(__file__), "..", "build", "python")))

import tarnwick  # noqa: E402

g = tarnwick.Gate.from_name("h")
x = tarnwick.Gate.from_name("x")
FIGURES = [
    ("Gate.__hash__", "hash(g)"),
    ("Gate.nqargs getter", "g.nqargs"),
    ("Gate.__eq__", "g == x"),
    ("Gate.adjoint()", "g.adjoint()"),
    ("Gate.from_name('h')", "F('h')"),
    ("Gate.from_name(name='h')", "F(name='h')"),
    ("baseline: len(())", "len(())"),
]


def main():
    env = {"g": g, "x": x, "F": tarnwick.Gate.from_name}
    for label, stmt in FIGURES:
        timer = timeit.Timer(stmt, globals=env)
        n, _ = timer.autorange()
        best = min(timer.repeat(repeat=5, number=n)) / n
        print(f"{label}: {best * 1e9:.1f} ns per call")


if __name__ == "__main__":
    main()
