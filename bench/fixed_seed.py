"""The fixed-seed preload of bench/fixed_seed.c for scripts that compare builds: every generator seeded from
the operating system starts from the same key, so two builds key the same circuits the same way."""

import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def preloaded_env():
    """The environment for a child process that runs under the preload (the shim is compiled on the fly)."""
    shim = os.path.join(tempfile.mkdtemp(prefix="tarnwick-seed-"), "fixed_seed.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim, os.path.join(HERE, "fixed_seed.c")], check=True)
    return dict(os.environ, LD_PRELOAD=shim, TARNWICK_FIXED_SEED="1", PYTHONHASHSEED="0")
