"""The main job: gates, instructions and states; ECC generation for a small gate set, its files and
identity circuits; a prover built from the ECC set, identities proved with it, a proof exported, and the
prover saved and loaded.

Usage: main.py [output directory]   (default: build/example-output)
"""

import cmath
import os
import sys

import numpy as np

import tarnwick
from tarnwick import ECCs, Argument, Evaluator, Gate, IdentityProver, RawECCs, StateVec


def simulator():
    print("classes:", ", ".join(tarnwick.__all__))

    # Built-in gates are looked up by their display text.
    for text in ["h", "cx", "t", "rz(pi/3)", "rz"]:
        g = Gate.from_name(text)
        if g is None:
            print(f"{text!r}: no such gate")
            continue
        print(f"{text!r}: name={g.name} params={g.params} params_f={g.params_f} nqargs={g.nqargs} adjoint={g.adjoint()}")

    # A user gate: registering a matrix that already exists gives back the existing gate.
    myx = Gate("myx", [], np.array([[0, 1], [1, 0]], dtype=complex))
    print("myx is", myx, "- equal to x:", myx == Gate.from_name("x"))
    phase = cmath.exp(1j * np.pi / 7)
    p7 = Gate("p", ["pi/7"], np.array([[1, 0], [0, phase]]))
    print("new gate:", p7, "parameters evaluate to", p7.params_f, "; its adjoint:", p7.adjoint())

    # Calling a gate binds qubits: integers give a compact Instr, Arguments a register-style Instruction.
    h, cx, t = Gate.from_name("h"), Gate.from_name("cx"), Gate.from_name("t")
    circuit = [h(0), cx(0, 1), t(1), cx(1, 2)]
    print("circuit:", ", ".join(str(i) for i in circuit))
    print("register form:", repr(cx(Argument("q", 0), Argument("q", 1))))

    # Evolve a random state by the circuit and undo it again.
    state = StateVec.random(3)
    start = state.clone()
    for instr in circuit:
        state *= instr
    print("evolved state:", state)
    for instr in reversed(circuit):
        state *= instr.adjoint()
    print("undone:", state == start, "- unit norm:", state.check(), "- key:", hex(state.hash_value()))


GATES = ["h", "cx", "t"]


def ecc_sets(out_dir):
    gates = [Gate.from_name(name) for name in GATES]
    evaluator = Evaluator(3)
    raw, (taken, evaluated, offered) = RawECCs.generate(evaluator, gates, 3)
    print(f"search: {taken} circuits explored, {evaluated} candidates evaluated, {offered} permutation pairs offered")
    eccs = raw.simplify()
    print(f"{len(eccs)} equivalence classes on {eccs.nqubits} qubits")

    os.makedirs(out_dir, exist_ok=True)
    binary = os.path.join(out_dir, "h_cx_t_3q_3.eccs")
    quartz = os.path.join(out_dir, "h_cx_t_3q_3.json")
    eccs.dump_postcard(binary)
    eccs.dump_quartz(quartz)
    again = ECCs.from_postcard(binary)
    print(f"wrote {binary} ({os.path.getsize(binary)} bytes) and {quartz}; read back equal: {again == eccs}")

    failures = eccs.check()
    print("every class re-checked on a fresh random state:", "ok" if not failures else failures)
    classes = eccs.filter_single()
    identities = eccs.to_identity_circuits()
    print(f"{len(classes)} classes with more than one circuit give {len(identities)} identity circuits, e.g.:")
    for identity, _, _ in identities[:: max(1, len(identities) // 3)][:3]:
        print("   ", identity)
    return eccs


def prover(eccs, out_dir):
    # Status lines and progress bars of the build go to standard error.
    prover = IdentityProver.build_from_eccs(eccs)
    print(f"prover built; {len(prover.get_assumed())} identities kept as assumptions")

    # Identities one gate longer than the prover's rules: which of them can it derive?
    bigger, _ = RawECCs.generate(Evaluator(3), [Gate.from_name(name) for name in GATES], 4)
    identities = [identity for identity, _, _ in bigger.simplify().to_identity_circuits()]
    derivable = [identity for identity in identities if prover.prove_identity(identity, 3, 50_000_000) is None]
    print(f"{len(derivable)} of {len(identities)} identities of up to 8 instructions are derivable")

    target = max(derivable, key=len)
    proof = prover.export_proof(target, 3, 50_000_000)
    print(f"proof of {target}:")
    print(proof)

    path = os.path.join(out_dir, "h_cx_t_3q_3.prover")
    prover.dump_postcard(path)
    loaded = IdentityProver.from_postcard(path)
    print(f"wrote {path} ({os.path.getsize(path)} bytes); the loaded prover proves the target too: "
          f"{loaded.prove_identity(target, 3, 50_000_000) is None}")


def main():
    default = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "build", "example-output")
    out_dir = os.path.normpath(sys.argv[1] if len(sys.argv) > 1 else default)
    simulator()
    eccs = ecc_sets(out_dir)
    prover(eccs, out_dir)


if __name__ == "__main__":
    main()
