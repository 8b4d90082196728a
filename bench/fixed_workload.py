"""A fixed workload whose every output is written to a directory, so that two builds (or two pool sizes)
can be compared byte for byte with `diff -r`: search progress lines and counters, ECC files, identity
triples, prover build lines, prover files, rule rounds, search results, proofs and their progress lines.

Randomness is pinned by preloading bench/fixed_seed.c (compiled on the fly), which gives every generator
the same key; the script re-runs itself under it.

Usage: fixed_workload.py OUT_DIR [BUILD_PYTHON_DIR]   (pool size from RAYON_NUM_THREADS as usual)
"""

import hashlib
import os
import sys

from workload import capture_to, normalized_prover, rerun_preloaded

HERE = os.path.dirname(os.path.abspath(__file__))

rerun_preloaded()

OUT = sys.argv[1]
sys.path.insert(0, sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..", "build", "python"))
import tarnwick as tw  # noqa: E402

G = tw.Gate.from_name


def capture(fd, name):
    """Output written straight to `fd` goes to OUT/name meanwhile."""
    return capture_to(fd, os.path.join(OUT, name))


def write(name, text):
    with open(os.path.join(OUT, name), "w") as f:
        f.write(text)


def texts(items):
    return "".join(f"{x}\n" for x in items)


def search_figures():
    for tag, n, names, size, naive in [
        ("s1", 3, ["h", "cx", "t"], 4, False),
        ("s2", 2, ["h", "t", "tdg", "cx"], 6, False),
        ("s3", 3, ["h", "s", "x", "cx"], 4, False),
        ("s4", 2, ["h", "cx", "t"], 4, True),
    ]:
        run = tw.RawECCs.generate_naive if naive else tw.RawECCs.generate
        ev = tw.Evaluator(n)
        with capture(1, f"{tag}.search.out"):
            raw, counters = run(ev, [G(g) for g in names], size)
        eccs = raw.simplify()
        write(f"{tag}.counters", f"{counters} {len(eccs)}\n")
        eccs.dump_postcard(os.path.join(OUT, f"{tag}.eccs.postcard"))
        eccs.dump_quartz(os.path.join(OUT, f"{tag}.eccs.json"))
        triples = eccs.to_identity_circuits()
        write(f"{tag}.triples.sha", hashlib.sha256(texts(repr(t) for t in triples).encode()).hexdigest() + "\n")
        write(f"{tag}.text.sha", hashlib.sha256(str(eccs).encode()).hexdigest() + "\n")
        if not naive:  # a naive set is keyed without relabelling, which the check relies on
            raw.check_identity_subset(raw, ev)
    return eccs


def prover_figures():
    ev = tw.Evaluator(2)
    with capture(1, "p.search.out"):
        raw, _ = tw.RawECCs.generate(ev, [G(g) for g in ["h", "t", "tdg", "cx"]], 5)
    eccs = raw.simplify()
    with capture(2, "p.build.err"):
        prover = tw.IdentityProver.build_from_eccs(eccs)
    path = os.path.join(OUT, "p.prover")
    prover.dump_postcard(path)
    with open(os.path.join(OUT, "p.prover.normalized"), "wb") as f:
        f.write(normalized_prover(path))
    os.remove(path)
    assumed = prover.get_assumed()
    write("p.assumed", texts(assumed))

    # Identities one size beyond the classes: rounds, searches, proofs.
    with capture(1, "q.search.out"):
        raw6, _ = tw.RawECCs.generate(tw.Evaluator(2), [G(g) for g in ["h", "t", "tdg", "cx"]], 6)
    ids = sorted({t[0] for t in raw6.simplify().to_identity_circuits()})
    picked = ids[:: max(1, len(ids) // 60)][:60]
    lines = []
    for k, identity in enumerate(picked):
        rounds = prover.par_apply_rules(identity, 2)
        pairs = prover.prove_identity(identity, 2, 20000)
        res, visited = prover.prove_identity_with_visited(identity, 1, 5000)
        lines.append(f"{identity} | {len(rounds)} {hashlib.sha256(texts(rounds).encode()).hexdigest()[:16]} | "
                     f"{pairs} | {res} {len(visited)} {hashlib.sha256(texts(sorted(visited)).encode()).hexdigest()[:16]}")
        if k % 6 == 0:
            with capture(1, f"proof{k}.out"):
                proof = prover.export_proof(identity, 2, 200000)
            write(f"proof{k}.txt", f"{proof!r}\n{proof}")
    write("q.rounds", texts(lines))

    # add_identity on the built prover: the new assumptions and proved identities, in order.
    added = [prover.add_identity(identity, 2, 20000) for identity in picked]
    write("q.added", f"{added}\n" + texts(prover.get_assumed()[len(assumed):]))
    path = os.path.join(OUT, "q.prover")
    prover.dump_postcard(path)
    with open(os.path.join(OUT, "q.prover.normalized"), "wb") as f:
        f.write(normalized_prover(path))
    os.remove(path)


def determinism_figures():
    """A round that meets gates whose adjoints are not registered yet: the order of registration shows
    in gate indices, canonical forms and hashes."""
    import numpy as np

    X, Y, Z = np.array([[0, 1], [1, 0]]), np.array([[0, -1j], [1j, 0]]), np.diag([1, -1])

    def pi_rot(a):
        a = np.array(a, float) / np.linalg.norm(a)
        return -1j * (a[0] * X + a[1] * Y + a[2] * Z)

    us = [tw.Gate(f"u{k}", [], pi_rot([1, k + 0.3, 0.7 * k])) for k in range(4)]
    x, z = G("x"), G("z")
    ident = tw.IdentityCirc(tw.Circ([us[0](0), us[0](0), us[1](1), us[1](1), us[2](0), us[2](0), us[3](1), us[3](1),
                                     x(0), x(0), x(1), x(1), z(0), z(0), z(1), z(1)], [0, 1]))
    path = os.path.join(OUT, "empty.prover")
    open(path, "wb").write(b"\0\0\0")
    result = tw.IdentityProver.from_postcard(path).par_apply_rules(ident, 0)
    os.remove(path)
    adj = [G(f"u{k}\u2020") for k in range(4)]
    write("d.round", texts(result) + texts(tw.Circ([a(0), b(1)], [0, 1]).representative() for a in adj for b in adj)
          + texts(hex(tw.Circ([a(0), a(0)], [0]).rotate_representative().hash_value()) for a in adj))


os.makedirs(OUT, exist_ok=True)
search_figures()
prover_figures()
determinism_figures()
