"""Processes forked after parallel work keep working: for each pool size, a process forks again and again at a
random moment 0 to 2 ms after a parallel call (a rule round, a proof search, a proof export, the subset check of
a raw set), and each child repeats that call under an alarm; then it maps proof searches over `multiprocessing`
pools of the fork context. One line per pool size: the children that hung, answered otherwise than their parent
or ran the call without helpers of their own, and the pools that hung or answered wrongly. Exits 1 when any
failed.

Usage: fork_stress.py [--forks N] [--pools N] [--threads 1,8,64] [BUILD_PYTHON_DIR]
"""

import argparse
import os
import random
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD_ALARM = 20  # seconds: a child still running by then has hung
# Seconds a child waits for helpers that it made but that have not run yet, as on a busy machine: far longer than
# a thread waits for a processor there, far shorter than the alarm.
HELPER_WAIT = 5
# Failed children after which a pool size forks no more: each may have waited that long, or for the alarm.
MAX_FAILED = 4
PROVER = {}  # what the pools' workers inherit: the prover and its identities


def prove(i):
    return str(PROVER["prover"].prove_identity(PROVER["identities"][i], 1, 100000))


def helpers_ran():
    """Whether threads of this process other than the calling one have run, those that ended included, waiting
    HELPER_WAIT seconds at most for them. Idle helpers leave after a while, but their CPU time stays counted."""
    until = time.monotonic() + HELPER_WAIT
    # Nanoseconds; in a child both clocks start at the fork. Read in this order, the calling thread's time
    # between the two reads counts against the others: a process without them is never taken for one with.
    while time.clock_gettime(time.CLOCK_PROCESS_CPUTIME_ID) - time.clock_gettime(time.CLOCK_THREAD_CPUTIME_ID) <= 0:
        if time.monotonic() > until:
            return False
        time.sleep(0.001)
    return True


def child(forks, pools):
    """Runs the forks of one pool size in this process and prints its line."""
    import multiprocessing

    import tarnwick as tw

    from workload import quiet_fds

    G = tw.Gate.from_name
    with quiet_fds():
        ev = tw.Evaluator(2)
        raw, _ = tw.RawECCs.generate(ev, [G(n) for n in ("h", "t", "cx")], 4)
        eccs = raw.simplify()
        prover = tw.IdentityProver.build_from_eccs(eccs)
    identities = [t[0] for t in eccs.to_identity_circuits()]
    PROVER.update(prover=prover, identities=identities)
    # Two identities in a row: rounds long enough to run on the helpers.
    longest = sorted(identities, key=len)
    target = tw.IdentityCirc(longest[-1].inner + longest[-2].inner)
    calls = {
        "rules": lambda: [str(x) for x in prover.par_apply_rules(target, 2)],
        "prove": lambda: str(prover.prove_identity(target, 1, 100000)),
        "export": lambda: repr(prover.export_proof(target, 1, 100000)),
        "subset": lambda: raw.check_identity_subset(raw, ev),
    }
    with quiet_fds():
        expected = {name: call() for name, call in calls.items()}

    rng = random.Random(1)
    failed = []
    start = time.perf_counter()
    for k in range(forks):
        name = list(calls)[k % len(calls)]
        with quiet_fds():
            calls[name]()
        until = time.perf_counter() + rng.random() * 0.002
        while time.perf_counter() < until:
            pass
        pid = os.fork()
        if pid == 0:
            signal.alarm(CHILD_ALARM)
            try:
                with quiet_fds():
                    same = calls[name]() == expected[name]
            except BaseException:
                same = False
            # The call made helpers of the child's own, which may run only after it on a busy machine.
            helped = os.environ["RAYON_NUM_THREADS"] == "1" or helpers_ran()
            os._exit(1 if not same else 0 if helped else 2)
        _, status = os.waitpid(pid, 0)
        if status != 0:
            failed.append(f"{name}: " + ("hung" if os.WIFSIGNALED(status) else ["wrong", "alone"][status >> 8 == 2]))
            if len(failed) == MAX_FAILED:
                break

    want = [prove(i) for i in range(len(identities))]
    bad_pools = 0
    for _ in range(pools):
        prover.par_apply_rules(target, 2)
        with multiprocessing.get_context("fork").Pool(2) as pool:
            try:
                bad_pools += pool.map_async(prove, range(len(identities))).get(timeout=CHILD_ALARM) != want
            except multiprocessing.TimeoutError:
                bad_pools += 1
            pool.terminate()
    print(f"{os.environ['RAYON_NUM_THREADS']} workers: {k + 1} forks, {len(failed)} failed {failed}; "
          f"{pools} pools, {bad_pools} failed; {time.perf_counter() - start:.1f} s")
    return not failed and not bad_pools


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--forks", type=int, default=1000)
    parser.add_argument("--pools", type=int, default=40)
    parser.add_argument("--threads", default="1,8,64")
    parser.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build", "python"))
    args = parser.parse_args()
    ok = True
    for n in args.threads.split(","):
        env = dict(os.environ, RAYON_NUM_THREADS=n)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [args.build, HERE, env.get("PYTHONPATH")]))
        run = subprocess.run([sys.executable, __file__, "--child", str(args.forks), str(args.pools)], env=env)
        ok = ok and run.returncode == 0
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        sys.exit(0 if child(int(sys.argv[2]), int(sys.argv[3])) else 1)
    main()
