"""Every output of a few larger searches, written to a directory so that two builds can be compared byte
for byte with `diff -r`: progress lines, counters, ECC postcard and Quartz files, the set's text, and the
raw-set queries (equivalents, next keys, a re-keyed set). Runs under the fixed-seed preload.

Usage: search_outputs.py OUT_DIR [BUILD_PYTHON_DIR]
"""

import hashlib
import os

from workload import capture_to, outputs_main

# (tag, nqubits, gate names, max size, naive)
SEARCHES = [
    ("a", 3, ["h", "t", "tdg", "cx"], 6, False),
    ("b", 2, ["h", "t", "tdg", "cx"], 8, False),
    ("c", 3, ["h", "s", "x", "cx"], 5, False),
    ("d", 2, ["h", "cx", "t"], 6, True),
]


def digest(lines):
    return hashlib.sha256("".join(f"{x}\n" for x in lines).encode()).hexdigest()


def run(out):
    import tarnwick as tw

    for tag, n, names, size, naive in SEARCHES:
        path = lambda suffix: os.path.join(out, f"{tag}.{suffix}")  # noqa: E731
        ev = tw.Evaluator(n)
        gates = [tw.Gate.from_name(g) for g in names]
        with capture_to(1, path("search.out")):
            raw, counters = (tw.RawECCs.generate_naive if naive else tw.RawECCs.generate)(ev, gates, size)
        eccs = raw.simplify()
        eccs.dump_postcard(path("eccs.postcard"))
        eccs.dump_quartz(path("eccs.json"))
        again = raw.simplify()
        lines = [f"{counters} {len(eccs)} {again == eccs}", digest([str(eccs)])]
        # Queries on the raw set: every 97th class's first circuit, and one step from it.
        circuits = [ecc.circuits()[0] for ecc in eccs.to_list()[::97]]
        for c in circuits:
            found = raw.find_equivalents(ev, c)
            lines.append(f"{[str(e) for e in found.circuits()] if found else None}")
        key = ev.initial_key()
        for k, c in enumerate(circuits):
            for instr in c[:2] or [gates[0](0)]:
                nxt = raw.compute_next_key(ev, key, instr)
                lines.append(f"{k} {instr} {nxt}")
                key = nxt if nxt is not None else key
        if not naive:
            switched = raw.switch_evaluator(tw.Evaluator(n))
            s = switched.simplify()
            s.dump_postcard(path("switched.postcard"))
            lines.append(f"{len(s)} {s == eccs}")
        with open(path("results"), "w") as f:
            f.write("".join(f"{x}\n" for x in lines))


if __name__ == "__main__":
    outputs_main(run)
