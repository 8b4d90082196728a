"""Prover figures of one or more builds, measured in one run: wall time of building a prover from the ECCs of
(h, t, tdg, cx) on 2 qubits up to size 7, and of a non-derivable prove_identity of 11 instructions that exhausts
its bound (prover from the same gates up to size 4, additional size 3), for each pool size; "forked-build" is
the build in a process forked right after a parallel call (a prover build of size 4). Builds and pool
sizes alternate within every repetition, and the best of the repetitions is kept, so that a busy machine
slows all of them alike. One line per figure, then the ratios.

Usage: prover_scaling.py [--reps N] [--threads 1,2,4,8] [--what build,prove,forked-build] LABEL=BUILD_PYTHON_DIR ...
"""

import argparse
import os
import subprocess
import sys
import time

from workload import quiet_fds


def child(what, build_dir):
    """Runs one figure in this process and prints its time in seconds."""
    sys.path.insert(0, build_dir)
    import tarnwick as tw

    G = tw.Gate.from_name
    gates = [G(g) for g in ["h", "t", "tdg", "cx"]]
    with quiet_fds():
        raw, _ = tw.RawECCs.generate(tw.Evaluator(2), gates, 4 if what == "prove" else 7)
        eccs = raw.simplify()
        if what == "forked-build":
            small, _ = tw.RawECCs.generate(tw.Evaluator(2), gates, 4)
            tw.IdentityProver.build_from_eccs(small.simplify())
            read, write = os.pipe()
            pid = os.fork()
            if pid == 0:
                start = time.perf_counter()
                tw.IdentityProver.build_from_eccs(eccs)
                os.write(write, str(time.perf_counter() - start).encode())
                os._exit(0)
            os.close(write)
            secs = float(os.read(read, 64))
            os.waitpid(pid, 0)
        elif what == "build":
            start = time.perf_counter()
            tw.IdentityProver.build_from_eccs(eccs)
            secs = time.perf_counter() - start
        else:
            prover = tw.IdentityProver.build_from_eccs(eccs)
            cx, tdg, h, t = G("cx"), G("tdg"), G("h"), G("t")
            identity = tw.IdentityCirc(tw.Circ([cx(0, 1), tdg(0), h(1), tdg(1), cx(0, 1), tdg(0), t(1), t(1), cx(0, 1),
                                                tdg(1), h(1)], [0, 1]))
            start = time.perf_counter()
            result = prover.prove_identity(identity, 3, 50000000)
            secs = time.perf_counter() - start
            assert result == identity, "the identity is not derivable within the bound"
    print(secs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--what", default="build,prove")
    parser.add_argument("builds", nargs="+", help="LABEL=BUILD_PYTHON_DIR")
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.builds]
    threads = [int(n) for n in args.threads.split(",")]
    whats = args.what.split(",")
    best = {}
    for _ in range(args.reps):
        for what in whats:
            for n in threads:
                for label, path in builds:
                    env = dict(os.environ, RAYON_NUM_THREADS=str(n))
                    out = subprocess.run([sys.executable, __file__, "--child", what, path], env=env, check=True,
                                         capture_output=True, text=True).stdout
                    key = (what, label, n)
                    best[key] = min(best.get(key, float("inf")), float(out))
    for what in whats:
        for label, _ in builds:
            row = "  ".join(f"{n}: {best[(what, label, n)]:7.3f} s" for n in threads)
            print(f"{what} {label}: {row}")
            row = "  ".join(f"{n}: {best[(what, label, threads[0])] / best[(what, label, n)]:5.2f}x" for n in threads)
            print(f"{what} {label} vs {threads[0]} worker(s): {row}")
        for label, _ in builds[1:]:
            base = builds[0][0]
            row = "  ".join(f"{n}: {best[(what, base, n)] / best[(what, label, n)]:5.2f}x" for n in threads)
            print(f"{what} {label} faster than {base}: {row}")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
    else:
        main()
