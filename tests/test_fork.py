"""Processes forked after parallel calls, by os.fork or by multiprocessing, make the same calls with the same
results and on their own helpers, at any pool size. Every child runs under an alarm, so a hang fails instead of
blocking the run."""

import os
import subprocess
import sys

import tarnwick

STRESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "fork_stress.py")


def test_children_forked_after_parallel_calls_keep_working():
    build = os.path.dirname(os.path.abspath(tarnwick.__file__))
    run = subprocess.run([sys.executable, STRESS, "--forks", "150", "--pools", "10", "--threads", "1,8,64", build],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.count(" 0 failed") == 6, run.stdout
