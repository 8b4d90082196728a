"""End-to-end ECC search figures, one line per figure: wall time per search and candidates keyed per second."""

import contextlib
import os
import sys
import time

sys.path.insert(0, os.environ.get("TARNWICK_BUILD", os.path.join(os.path.dirname(__file__), "..", "build", "python")))

import tarnwick  # noqa: E402

# (label, nqubits, gate names, max size, naive)
FIGURES = [
    ("generate h,cx,t 3 qubits size 3", 3, ["h", "cx", "t"], 3, False),
    ("generate h,cx,t 3 qubits size 4", 3, ["h", "cx", "t"], 4, False),
    ("generate_naive h,cx,t 3 qubits size 3", 3, ["h", "cx", "t"], 3, True),
    ("generate h,cx,t 2 qubits size 5", 2, ["h", "cx", "t"], 5, False),
]


@contextlib.contextmanager
def quiet_fd1():
    """The search writes progress lines straight to file descriptor 1: park it on /dev/null meanwhile."""
    saved = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(null)


def main():
    for label, n, names, max_size, naive in FIGURES:
        ev = tarnwick.Evaluator(n)
        gates = [tarnwick.Gate.from_name(g) for g in names]
        run = tarnwick.RawECCs.generate_naive if naive else tarnwick.RawECCs.generate
        best = float("inf")
        with quiet_fd1():
            for _ in range(5):
                start = time.perf_counter()
                _, counters = run(ev, gates, max_size)
                best = min(best, time.perf_counter() - start)
        print(f"{label}: {best * 1e3:.2f} ms, {counters[1]} candidates, {counters[1] / best / 1e6:.2f} M candidates/s")


if __name__ == "__main__":
    main()
