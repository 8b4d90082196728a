"""Helpers of the scripts that compare builds by their outputs: the fixed-seed preload of bench/fixed_seed.c,
under which every generator seeded from the operating system starts from the same key (so two builds key the
same circuits the same way), and the capture of output written straight to a file descriptor."""

import contextlib
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def preloaded_env():
    """The environment for a child process that runs under the preload (the shim is compiled on the fly)."""
    shim = os.path.join(tempfile.mkdtemp(prefix="tarnwick-seed-"), "fixed_seed.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim, os.path.join(HERE, "fixed_seed.c")], check=True)
    return dict(os.environ, LD_PRELOAD=shim, TARNWICK_FIXED_SEED="1", PYTHONHASHSEED="0")


def rerun_preloaded():
    """Runs this script again under the preload, unless it already runs so, and exits with its status."""
    if os.environ.get("TARNWICK_FIXED_SEED") != "1":
        sys.exit(subprocess.run([sys.executable] + sys.argv, env=preloaded_env()).returncode)


@contextlib.contextmanager
def capture_to(fd, path):
    """Output written straight to `fd` goes to the file `path` meanwhile."""
    sys.stdout.flush()
    sys.stderr.flush()
    saved = os.dup(fd)
    target = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.dup2(target, fd)
    try:
        yield
    finally:
        os.dup2(saved, fd)
        os.close(saved)
        os.close(target)
