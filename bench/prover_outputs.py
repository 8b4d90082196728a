"""Every output of larger prover runs, written to a directory so that two builds (or two pool sizes) can be
compared byte for byte with `diff -r`: the build lines and the normalized prover file of the build from the
ECCs of (h, t, tdg, cx) on 2 qubits up to size 7 and of a 3-qubit set with SWAP gates, rule rounds on long
identities, a search that exhausts its bound, identities added to a built prover, and exported proofs with
their progress lines. Runs under the fixed-seed preload.

Usage: prover_outputs.py OUT_DIR [BUILD_PYTHON_DIR]   (pool size from RAYON_NUM_THREADS as usual)
"""

import hashlib
import os

from workload import capture_to, normalized_prover, outputs_main

# (tag, nqubits, gate names, max size)
BUILDS = [
    ("b7", 2, ["h", "t", "tdg", "cx"], 7),
    ("s4", 3, ["h", "x", "cx", "swap"], 4),
]


def digest(lines):
    return hashlib.sha256("".join(f"{x}\n" for x in lines).encode()).hexdigest()[:16]


def run(out):
    import tarnwick as tw

    G = tw.Gate.from_name
    path = lambda name: os.path.join(out, name)  # noqa: E731

    def classes(tag, n, names, size):
        with capture_to(1, path(f"{tag}.search.out")):
            raw, _ = tw.RawECCs.generate(tw.Evaluator(n), [G(g) for g in names], size)
        return raw.simplify()

    def save(prover, name):
        prover.dump_postcard(path(name))
        with open(path(name + ".normalized"), "wb") as f:
            f.write(normalized_prover(path(name)))
        os.remove(path(name))

    provers = {}
    for tag, n, names, size in BUILDS:
        with capture_to(2, path(f"{tag}.build.err")):
            provers[tag] = tw.IdentityProver.build_from_eccs(classes(tag, n, names, size))
        save(provers[tag], f"{tag}.prover")
        with open(path(f"{tag}.assumed"), "w") as f:
            f.write("".join(f"{a}\n" for a in provers[tag].get_assumed()))

    # Identities one size beyond the size-7 classes: long rounds, searches, added identities, proofs.
    ids = sorted({t[0] for t in classes("c8", 2, ["h", "t", "tdg", "cx"], 8).to_identity_circuits()})
    picked = ids[:: max(1, len(ids) // 40)][:40]
    prover = provers["b7"]
    lines = []
    for identity in picked:
        rounds = prover.par_apply_rules(identity, 1)
        res, visited = prover.prove_identity_with_visited(identity, 1, 3000)
        lines.append(f"{identity} | {len(rounds)} {digest(rounds)} | {res} {len(visited)} {digest(sorted(visited))}")
    with open(path("c8.rounds"), "w") as f:
        f.write("".join(f"{x}\n" for x in lines))
    for k, identity in enumerate(picked[::8]):
        with capture_to(1, path(f"proof{k}.out")):
            proof = prover.export_proof(identity, 1, 100000)
        with open(path(f"proof{k}.txt"), "w") as f:
            f.write(f"{proof!r}\n{proof}")
    added = [prover.add_identity(identity, 2, 5000) for identity in picked]
    with open(path("c8.added"), "w") as f:
        f.write(f"{added}\n" + "".join(f"{a}\n" for a in prover.get_assumed()))
    save(prover, "c8.prover")

    # A non-derivable identity of 11 instructions whose search exhausts its bound.
    with capture_to(2, path("b4.build.err")):
        small = tw.IdentityProver.build_from_eccs(classes("b4", 2, ["h", "t", "tdg", "cx"], 4))
    cx, tdg, h, t = G("cx"), G("tdg"), G("h"), G("t")
    identity = tw.IdentityCirc(tw.Circ([cx(0, 1), tdg(0), h(1), tdg(1), cx(0, 1), tdg(0), t(1), t(1), cx(0, 1),
                                        tdg(1), h(1)], [0, 1]))
    res, visited = small.prove_identity_with_visited(identity, 3, 50000000)
    with open(path("exhausted"), "w") as f:
        f.write(f"{res}\n{len(visited)} {digest(sorted(visited))}\n")


if __name__ == "__main__":
    outputs_main(run)
