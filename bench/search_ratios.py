"""Search, simplification and memory figures of two builds, measured in one run, one line per figure.

Time: RawECCs.generate of (h, t, tdg, cx) and simplify() of its result, each repetition in a fresh process,
old and new build alternating; the best repetition of each build counts. Memory: one fresh process per
figure, peak RSS (VmHWM) minus the RSS just before the search, per class; once after generate alone and
once after generate then simplify with the RawECCs kept alive, as a user holds it.

Every process runs under the fixed-seed preload (bench/workload.py), so both builds key the same
circuits with the same evaluator states and do the same work.

Usage: search_ratios.py OLD_BUILD_PYTHON_DIR NEW_BUILD_PYTHON_DIR [--reps N] [--quick]
       (--quick: the small figures only, for a smoke run)
"""

import json
import os
import subprocess
import sys

from workload import preloaded_env

GATES = ["h", "t", "tdg", "cx"]
TIME_FIGURES = [(3, 7), (3, 8)]
MEMORY_FIGURES = [(2, 10), (2, 11)]
QUICK_TIME_FIGURES = [(3, 5)]
QUICK_MEMORY_FIGURES = [(2, 8)]


def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def worker(kind, build, n, size):
    """One measurement in this fresh process; prints a JSON object."""
    import time

    sys.path.insert(0, build)
    import tarnwick as tw

    ev = tw.Evaluator(n)
    gates = [tw.Gate.from_name(g) for g in GATES]
    # Progress lines go straight to file descriptor 1: park it on /dev/null.
    saved, null = os.dup(1), os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    try:
        before = status("VmRSS")
        start = time.perf_counter()
        raw, counters = tw.RawECCs.generate(ev, gates, size)
        generate = time.perf_counter() - start
        peak_generate = status("VmHWM")
        start = time.perf_counter()
        eccs = raw.simplify()
        simplify = time.perf_counter() - start
        peak = status("VmHWM")
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(null)
    classes = len(eccs)
    out = {"classes": classes, "counters": counters}
    if kind == "time":
        out.update(generate=generate, simplify=simplify)
    else:
        out.update(generate_bytes=(peak_generate - before) / classes, bytes=(peak - before) / classes)
    print(json.dumps(out))


def run_worker(env, kind, build, n, size):
    out = subprocess.run([sys.executable, __file__, "--worker", kind, build, str(n), str(size)], env=env,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def ratio_line(label, old, new, unit):
    return f"{label}: old {old:.3f} {unit}, new {new:.3f} {unit}, new/old {new / old:.3f} ({old / new:.2f}x)"


def main(argv):
    if argv[:1] == ["--worker"]:
        worker(argv[1], argv[2], int(argv[3]), int(argv[4]))
        return
    args = [a for a in argv if not a.startswith("--")]
    if len(args) < 2:
        sys.exit(__doc__)
    old, new = (os.path.abspath(a) for a in args[:2])
    reps = int(argv[argv.index("--reps") + 1]) if "--reps" in argv else 5
    quick = "--quick" in argv
    env = preloaded_env()
    gates = ",".join(GATES)

    for n, size in QUICK_TIME_FIGURES if quick else TIME_FIGURES:
        best = {old: {}, new: {}}
        for _ in range(reps):
            for build in (old, new):
                r = run_worker(env, "time", build, n, size)
                for k in ("generate", "simplify"):
                    best[build][k] = min(best[build].get(k, float("inf")), r[k])
                best[build]["classes"] = r["classes"]
        if best[old]["classes"] != best[new]["classes"]:
            print(f"class counts differ: old {best[old]['classes']}, new {best[new]['classes']}")
        for k in ("generate", "simplify"):
            label = f"{k} ({gates}) {n} qubits size {size}, best of {reps}"
            print(ratio_line(label, best[old][k], best[new][k], "s"), flush=True)

    for n, size in QUICK_MEMORY_FIGURES if quick else MEMORY_FIGURES:
        r = {build: run_worker(env, "memory", build, n, size) for build in (old, new)}
        classes = r[new]["classes"]
        label = f"bytes per class ({gates}) {n} qubits size {size}, {classes} classes"
        print(ratio_line(label + ", generate alone", r[old]["generate_bytes"], r[new]["generate_bytes"], "B"))
        print(ratio_line(label + ", generate then simplify", r[old]["bytes"], r[new]["bytes"], "B"), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
