"""End-to-end prover figures, one line per figure: wall time to build a prover from ECCs, its size,
and the time to write and read it back."""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.environ.get("TARNWICK_BUILD", os.path.join(os.path.dirname(__file__), "..", "build", "python")))

import tarnwick  # noqa: E402
from workload import quiet_fds  # noqa: E402

# (label, nqubits, gate names, max size)
FIGURES = [
    ("build h,cx,t 2 qubits size 3", 2, ["h", "cx", "t"], 3),
    ("build h,cx,t 2 qubits size 4", 2, ["h", "cx", "t"], 4),
]


def best_of(runs, f):
    best, out = float("inf"), None
    for _ in range(runs):
        start = time.perf_counter()
        out = f()
        best = min(best, time.perf_counter() - start)
    return best, out


def main():
    for label, n, names, max_size in FIGURES:
        gates = [tarnwick.Gate.from_name(g) for g in names]
        with quiet_fds():
            raw, _ = tarnwick.RawECCs.generate(tarnwick.Evaluator(n), gates, max_size)
            eccs = raw.simplify()
            secs, prover = best_of(3, lambda: tarnwick.IdentityProver.build_from_eccs(eccs))
        print(f"{label}: {secs * 1e3:.2f} ms for {len(eccs)} ECCs, {len(prover.get_assumed())} assumptions")
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "prover.postcard")
            dump, _ = best_of(5, lambda: prover.dump_postcard(path))
            size = os.path.getsize(path)
            load, _ = best_of(5, lambda: tarnwick.IdentityProver.from_postcard(path))
        print(f"{label} file: {size} bytes, dump {dump * 1e3:.3f} ms, load {load * 1e3:.3f} ms")


if __name__ == "__main__":
    main()
