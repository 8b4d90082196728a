"""Whatever the pool size, parallel work gives the same results: gates whose adjoints a rule round
registers get the same indices in every run, and so do the canonical forms and hashes built on them."""

import subprocess
import sys

from support import child_env

SCRIPT = r"""
import os
import numpy as np
import tarnwick as tw
G = tw.Gate.from_name
X, Y, Z = np.array([[0, 1], [1, 0]]), np.array([[0, -1j], [1j, 0]]), np.diag([1, -1])

def pi_rot(a):
    a = np.array(a, float) / np.linalg.norm(a)
    return -1j * (a[0] * X + a[1] * Y + a[2] * Z)

us = [tw.Gate(f"u{k}", [], pi_rot([1, k + 0.3, 0.7 * k])) for k in range(8)]
x = G("x")
instrs = [us[k](k % 2) for k in range(8) for _ in range(2)] + [x(0), x(0)]
identity = tw.IdentityCirc(tw.Circ(instrs, [0, 1]))
path = os.path.join(os.environ["OUT_DIR"], "empty.prover")
open(path, "wb").write(b"\0\0\0")
print(tw.IdentityProver.from_postcard(path).par_apply_rules(identity, 0))
adjoints = [G(f"u{k}\u2020") for k in range(8)]
for a in adjoints:
    print(tw.Circ([a(0), adjoints[0](1)], [0, 1]).representative(),
          hex(tw.Circ([a(0), a(0)], [0]).rotate_representative().hash_value()))
"""


def run(tmp_path, workers):
    env = child_env(RAYON_NUM_THREADS=str(workers), OUT_DIR=str(tmp_path))
    return subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True, check=True).stdout


def test_rule_round_registers_gates_alike_for_every_pool_size(tmp_path):
    one = run(tmp_path, 1)
    assert one.count("\n") == 9
    for workers in [8, 8, 8, 8, 2, 3, 16]:
        assert run(tmp_path, workers) == one, f"{workers} workers"
