"""Helpers of the scripts that compare builds by their outputs: the fixed-seed preload of bench/fixed_seed.c,
under which every generator seeded from the operating system starts from the same key (so two builds key the
same circuits the same way), the capture of output written straight to a file descriptor, and prover files
put in an order that does not depend on hashing."""

import atexit
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def preloaded_env():
    """The environment for a child process that runs under the preload (the shim is compiled on the fly)."""
    where = tempfile.mkdtemp(prefix="tarnwick-seed-")
    atexit.register(shutil.rmtree, where, True)  # the children that load it end before this process
    shim = os.path.join(where, "fixed_seed.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim, os.path.join(HERE, "fixed_seed.c")], check=True)
    return dict(os.environ, LD_PRELOAD=shim, TARNWICK_FIXED_SEED="1", PYTHONHASHSEED="0")


def rerun_preloaded():
    """Runs this script again under the preload, unless it already runs so, and exits with its status."""
    if os.environ.get("TARNWICK_FIXED_SEED") != "1":
        sys.exit(subprocess.run([sys.executable] + sys.argv, env=preloaded_env()).returncode)


def outputs_main(run):
    """The entry of a script that writes outputs to compare: OUT_DIR [BUILD_PYTHON_DIR] on the command line,
    run under the preload; calls run(OUT_DIR) with the build's module importable."""
    rerun_preloaded()
    out = sys.argv[1]
    sys.path.insert(0, sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..", "build", "python"))
    os.makedirs(out, exist_ok=True)
    run(out)


@contextlib.contextmanager
def quiet_fds():
    """Search lines go straight to fd 1 and build lines to fd 2: park both on /dev/null meanwhile."""
    saved = [os.dup(1), os.dup(2)]
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, 1)
        os.dup2(null, 2)
        yield
    finally:
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        for fd in saved + [null]:
            os.close(fd)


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


def varint(data, pos):
    out, shift = 0, 0
    while True:
        b = data[pos]
        pos += 1
        out |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return out, pos


def circuit_end(data, pos):
    n, pos = varint(data, pos)
    for _ in range(n):
        length, pos = varint(data, pos)
        pos += length + 2
    _, pos = varint(data, pos)
    return pos


def normalized_prover(path):
    """The prover file with its two hash-ordered maps sorted, so files of equal provers compare equal."""
    data = open(path, "rb").read()
    pos = 0
    out = bytearray()
    n, pos = varint(data, pos)
    start = pos
    for _ in range(n):
        pos = circuit_end(data, pos)
    out += data[:pos]
    n, pos = varint(data, pos)
    proved = []
    for _ in range(n):
        end = circuit_end(data, pos)
        proved.append(data[pos:end])
        pos = end
    out += b"P" + b"".join(sorted(proved))
    n, pos = varint(data, pos)
    entries = []
    for _ in range(n):
        end = circuit_end(data, pos)
        k, end2 = varint(data, end)
        for _ in range(k):
            end2 = circuit_end(data, end2)
        entries.append(data[pos:end2])
        pos = end2
    out += b"M" + b"".join(sorted(entries))
    assert pos == len(data) and start >= 0
    return bytes(out)
