"""Writing an ECC set or prover file never leaves a regular file part written while its data is produced: a write
that fails or is interrupted raises as before and leaves the previous file, or its absence, as it was, with no other
file beside it. A file is replaced whole, also while other writers replace it, when the new one can take all that
its writer sees of the old one; otherwise (another owner or group, a second name) the complete bytes are copied over
it, one copy at a time, with the room reserved first. The target is taken as it is at the end of the write, and the
opening never makes one. Devices, pipes, links to open files and append-only folders are written directly;
permissions, extended attributes and symbolic links are kept, no other user can open the new file while it is
written, and a child forked at any moment of a write leaves it to its parent. Reading and writing large files, or
waiting on a pipe or for another copy, answers Ctrl-C promptly."""

import fcntl
import os
import pathlib
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

from support import PACE_CODE, child_env, interrupt_inside_call, varint

import tarnwick as tw

# Seconds of CPU that a long call uses before SIGINT: each call uses twenty times as much (some 50 MB, 0.6 to 1.4 s
# on an idle machine), so that the signal lands inside it however fast or busy the machine.
SIGINT_CPU = 0.03
PREVIOUS = b"the previous file\n" * 100

# One qubit's permutation; a member is `length` x gates on qubit 0.
P1 = varint(1 << 24)


def member(length):
    return varint(length) + b"\x01x\x00\xff" * length + P1


def write_input(folder, name, length, classes):
    """set.bin: `classes` classes of two members of `length` x gates; prover.bin: these members as assumptions."""
    if name == "set.bin":
        data = varint(classes) + (varint(2) + member(length) * 2) * classes + varint(1)
    else:
        data = varint(2 * classes) + member(length) * (2 * classes) + varint(0) + varint(0)
    (folder / name).write_bytes(data)


# (writer, its input, its object, the call writing TARGET, its error on a failed write: a full disk, a file
# size limit)
WRITERS = [
    ("ECCs.dump_postcard", "set.bin", "tw.ECCs.from_postcard(SET)", "obj.dump_postcard(TARGET)",
     {28: "Failed to write postcard data: The serialize buffer is full",
      27: "Failed to write postcard data: The serialize buffer is full"}),
    ("ECCs.dump_quartz", "set.bin", "tw.ECCs.from_postcard(SET)", "obj.dump_quartz(TARGET)",
     {28: "Failed to write JSON: No space left on device (os error 28)",
      27: "Failed to write JSON: File too large (os error 27)"}),
    ("IdentityProver.dump_postcard", "prover.bin", "tw.IdentityProver.from_postcard(PROVER)",
     "obj.dump_postcard(TARGET)",
     {28: "Failed to write postcard data: The serialize buffer is full",
      27: "Failed to write postcard data: The serialize buffer is full"}),
]
WRITER_IDS = [w[0] for w in WRITERS]


def run_child(tmp_path, target, body, wrap=(), **env):
    """Runs `body` in a child interpreter with SET, PROVER and TARGET set, under the command `wrap` if any;
    returns the process."""
    script = textwrap.dedent(f"""
        import os, resource, signal, sys, time
        import tarnwick as tw
        signal.signal(signal.SIGINT, signal.default_int_handler)
        SET, PROVER, TARGET = {str(tmp_path / "set.bin")!r}, {str(tmp_path / "prover.bin")!r}, {str(target)!r}
        """) + textwrap.dedent(body)
    return subprocess.Popen([*wrap, sys.executable, "-c", script], env=child_env(**env), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def folder_with(tmp_path, previous):
    out = tmp_path / "out"
    out.mkdir()
    if previous is not None:
        (out / "target").write_bytes(previous)
    return out


@pytest.mark.parametrize("previous", [PREVIOUS, None], ids=["existing", "absent"])
@pytest.mark.parametrize("name,data,load,call,errors", WRITERS, ids=WRITER_IDS)
def test_failed_write_keeps_the_previous_file(tmp_path, name, data, load, call, errors, previous):
    write_input(tmp_path, data, 2000, 4)
    out = folder_with(tmp_path, previous)
    proc = run_child(tmp_path, out / "target", f"""
        obj = {load}
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
        try:
            {call}
            print("written")
        except Exception as e:
            print(type(e).__name__, e)
        """)
    got, err = proc.communicate(timeout=60)
    assert got == f"ValueError {errors[27]}\n", err
    assert sorted(os.listdir(out)) == ([] if previous is None else ["target"])
    if previous is not None:
        assert (out / "target").read_bytes() == previous


# (call, its input, the setup, the long call)
LONG_CALLS = [(name, data, f"obj = {load}", call) for name, data, load, call, _ in WRITERS] + [
    ("ECCs.from_postcard", "set.bin", "pass", "tw.ECCs.from_postcard(SET)"),
    ("IdentityProver.from_postcard", "prover.bin", "pass", "tw.IdentityProver.from_postcard(PROVER)"),
]


def assert_prompt_interrupt(tmp_path, target, name, setup, call, cpu):
    """Runs `setup`, then `call` in a child, sends SIGINT once the call has used `cpu` seconds of CPU (None: once
    it waits), and checks that KeyboardInterrupt came promptly."""
    proc = run_child(tmp_path, target, PACE_CODE + textwrap.dedent(f"""
        {setup}
        try:
            print("start", {"pace()" if cpu is None else 0}, time.monotonic(), time.thread_time(), flush=True)
            {call}
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", repr(time.monotonic()), flush=True)
        """))
    try:
        interrupt_inside_call(proc, name, cpu, timeout=60)
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("name,data,setup,call", LONG_CALLS, ids=[c[0] for c in LONG_CALLS])
def test_sigint_during_a_long_file_call(tmp_path, name, data, setup, call):
    # Some 50 MB of postcard. Removed at the end, as pytest keeps the folders of recent runs.
    write_input(tmp_path, data, 100_000, 64)
    out = folder_with(tmp_path, PREVIOUS)
    try:
        assert_prompt_interrupt(tmp_path, out / "target", name, setup, call, SIGINT_CPU)
    finally:
        (tmp_path / data).unlink()
    assert os.listdir(out) == ["target"]
    assert (out / "target").read_bytes() == PREVIOUS


# The far end of the pipe a call waits on: absent (the call waits in open), or open and idle (it waits in
# read or write).
WRITER_ENDS = ["no reader", "stalled reader", "stalled reader, one-page pipe"]
READER_ENDS = ["no writer", "stalled writer"]
# (call, its input, the setup, the call on the pipe TARGET, the far end)
PIPE_CALLS = [(name, data, f"obj = {load}", call, end) for name, data, load, call, _ in WRITERS
              for end in WRITER_ENDS] + [
    (f"{kind}.from_postcard", data, "pass", f"tw.{kind}.from_postcard(TARGET)", end)
    for kind, data in [("ECCs", "set.bin"), ("IdentityProver", "prover.bin")] for end in READER_ENDS]


def open_far_end(fifo, end, data):
    """Opens the test's end of `fifo` as `end` says; its descriptor, or None for no end."""
    if end == "stalled writer":  # it wrote the start of the file and writes no more
        fd = os.open(fifo, os.O_RDWR)  # does not wait for a reader
        os.write(fd, data[:8192])
    elif end.startswith("stalled reader"):  # it reads nothing
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        if end.endswith("one-page pipe"):  # a write that waits has sent part of its bytes
            fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, 4096)
    else:
        return None
    return fd


@pytest.mark.parametrize("name,data,setup,call,end", PIPE_CALLS, ids=[f"{c[0]}, {c[4]}" for c in PIPE_CALLS])
def test_sigint_while_waiting_on_a_pipe(tmp_path, name, data, setup, call, end):
    write_input(tmp_path, data, 1000, 64)  # some 500 kB, more than a pipe holds
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    fd = open_far_end(fifo, end, (tmp_path / data).read_bytes())
    try:
        # The old code waited on for good.
        assert_prompt_interrupt(tmp_path, fifo, f"{name}, {end}", setup, call, None)
    finally:
        if fd is not None:
            os.close(fd)
    assert sorted(os.listdir(tmp_path)) == sorted(["fifo", data])


def small_objects(tmp_path):
    write_input(tmp_path, "set.bin", 3, 2)
    write_input(tmp_path, "prover.bin", 3, 2)
    return {"ECCs": tw.ECCs.from_postcard(str(tmp_path / "set.bin")),
            "IdentityProver": tw.IdentityProver.from_postcard(str(tmp_path / "prover.bin"))}


def write(objects, name, target):
    kind, method = name.split(".")
    getattr(objects[kind], method)(str(target))


@pytest.mark.parametrize("name", WRITER_IDS)
def test_devices_and_pipes_are_written_directly(tmp_path, name):
    objects = small_objects(tmp_path)
    write(objects, name, tmp_path / "regular")
    want = (tmp_path / "regular").read_bytes()

    write(objects, name, "/dev/null")
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
    errors = dict((w[0], w[4]) for w in WRITERS)[name]
    with pytest.raises(ValueError) as info:
        write(objects, name, "/dev/full")
    assert str(info.value) == errors[28]

    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # the writer's open waits for a reader
    try:
        write(objects, name, fifo)  # less than a pipe's buffer
        assert os.read(reader, 1 << 16) == want
    finally:
        os.close(reader)
    assert sorted(os.listdir(tmp_path)) == ["fifo", "prover.bin", "regular", "set.bin"]


# (the open file, the folder of links that name it)
DESCRIPTOR_LINKS = [("unlinked temporary file", "/dev/fd"), ("named temporary file", "/proc/self/fd"),
                    ("memfd", "/proc/self/fd")]


@pytest.mark.parametrize("kind,links", DESCRIPTOR_LINKS, ids=[k for k, _ in DESCRIPTOR_LINKS])
@pytest.mark.parametrize("name", WRITER_IDS)
def test_descriptor_links_write_the_open_file(tmp_path, name, kind, links):
    objects = small_objects(tmp_path)
    write(objects, name, tmp_path / "regular")
    want = (tmp_path / "regular").read_bytes()
    out = tmp_path / "out"
    out.mkdir()
    memfd = f"tarnwick-test-{os.getpid()}"
    if kind == "memfd":
        # Such a link reads "/memfd:<name> (deleted)": a writer that took it for a path made that file.
        f, folder = os.fdopen(os.memfd_create(memfd), "w+b"), pathlib.Path("/")
    else:
        f, folder = (tempfile.TemporaryFile if kind.startswith("unlinked") else tempfile.NamedTemporaryFile)(
            dir=out), out
    before = sorted(os.listdir(folder))
    stray = pathlib.Path(f"/memfd:{memfd} (deleted)")
    try:
        with f:
            f.write(PREVIOUS)
            f.flush()
            write(objects, name, f"{links}/{f.fileno()}")
            f.seek(0)
            assert f.read() == want
            assert sorted(os.listdir(folder)) == before
    finally:
        if kind == "memfd" and stray.exists():
            stray.unlink()


@pytest.mark.parametrize("name", WRITER_IDS)
def test_replaced_files_keep_their_mode_and_links_are_followed(tmp_path, name):
    objects = small_objects(tmp_path)
    out = tmp_path / "out"
    (out / "real").mkdir(parents=True)
    saved = os.umask(0o027)
    try:
        write(objects, name, out / "new")
    finally:
        os.umask(saved)
    want = (out / "new").read_bytes()
    assert stat.S_IMODE(os.stat(out / "new").st_mode) == 0o640

    (out / "kept").write_bytes(PREVIOUS)
    os.chmod(out / "kept", 0o604)
    write(objects, name, out / "kept")
    assert (out / "kept").read_bytes() == want and stat.S_IMODE(os.stat(out / "kept").st_mode) == 0o604

    (out / "real" / "file").write_bytes(PREVIOUS)
    os.symlink("real/file", out / "link")
    os.symlink("nowhere", out / "real" / "dangling")
    write(objects, name, out / "link")
    write(objects, name, out / "real" / "dangling")
    assert os.readlink(out / "link") == "real/file" and (out / "real" / "file").read_bytes() == want
    assert os.readlink(out / "real" / "dangling") == "nowhere" and (out / "real" / "nowhere").read_bytes() == want
    assert sorted(os.listdir(out)) == ["kept", "link", "new", "real"]
    assert sorted(os.listdir(out / "real")) == ["dangling", "file", "nowhere"]


def acl(*entries):
    """A POSIX ACL as the kernel keeps it in system.posix_acl_*: version 2, then (tag, perm, id) entries."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


NO_ID = 0xFFFFFFFF
# user::rw- user:65534:r-- group::r-- mask::r-- other::---
ACL = acl((0x01, 6, NO_ID), (0x02, 4, 65534), (0x04, 4, NO_ID), (0x10, 4, NO_ID), (0x20, 0, NO_ID))


@pytest.mark.parametrize("name", WRITER_IDS)
def test_replaced_files_keep_their_extended_attributes(tmp_path, name):
    objects = small_objects(tmp_path)
    target = tmp_path / "target"
    target.write_bytes(PREVIOUS)
    try:
        os.setxattr(target, "user.origin", b"survey 7")
        os.setxattr(target, "system.posix_acl_access", ACL)
    except OSError as e:
        pytest.skip(f"no extended attributes here: {e}")
    attributes = {a: os.getxattr(target, a) for a in os.listxattr(target)}
    mode = os.stat(target).st_mode
    write(objects, name, target)
    assert target.read_bytes() != PREVIOUS
    assert {a: os.getxattr(target, a) for a in os.listxattr(target)} == attributes
    assert os.stat(target).st_mode == mode
    assert sorted(os.listdir(tmp_path)) == ["prover.bin", "set.bin", "target"]


# Another user watching the folder tries to open each hidden file as it appears. It spins rather than waits, as
# a file open to all only for a moment is seen only at once.
WATCHER = r"""
import ctypes, os, struct, sys
folder = sys.argv[1]
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_NONBLOCK)
assert fd >= 0 and libc.inotify_add_watch(fd, folder.encode(), 0x100) >= 0  # IN_CREATE
print("ready", flush=True)
seen = opened = 0
name = None
while name != "stop":  # made once the writes are over
    try:
        events = os.read(fd, 1 << 16)
    except BlockingIOError:
        continue
    at = 0
    while at < len(events):
        n = struct.unpack_from("iIII", events, at)[3]
        name = events[at + 16:at + 16 + n].rstrip(b"\0").decode()
        at += 16 + n
        if name.startswith(".target."):
            seen += 1
            try:
                os.close(os.open(os.path.join(folder, name), os.O_RDONLY))
                opened += 1
            except OSError:
                pass
print(seen, opened, flush=True)
"""


def test_other_users_cannot_open_the_new_file_while_it_is_written(tmp_path):
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv to act as another user")
    objects = small_objects(tmp_path)
    folder = pathlib.Path(tempfile.mkdtemp())  # the test's own folder is closed to other users
    os.chmod(folder, 0o755)
    (folder / "target").write_bytes(PREVIOUS)
    os.chmod(folder / "target", 0o600)
    watcher = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable,
                                "-c", WATCHER, str(folder)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert watcher.stdout.readline() == "ready\n", watcher.stderr.read()
        for _ in range(200):
            for name in WRITER_IDS:
                write(objects, name, folder / "target")
        (folder / "stop").touch()
        got, err = watcher.communicate(timeout=60)
    finally:
        watcher.kill()
        shutil.rmtree(folder)
    assert len(got.split()) == 2, err
    seen, opened = map(int, got.split())
    assert (seen, opened) == (200 * len(WRITER_IDS), 0), err


@pytest.mark.parametrize("name,data,load,call,errors", WRITERS, ids=WRITER_IDS)
def test_permissions_decide_as_before(tmp_path, name, data, load, call, errors):
    write_input(tmp_path, data, 3, 2)
    # The test's folder is private: an ordinary user reaches only folders of its own.
    base = pathlib.Path(tempfile.mkdtemp())
    os.chmod(base, 0o755)
    # (folder mode, file mode or None for no file, the outcome)
    cases = [(0o777, 0o444, "OSError Failed to create file: Permission denied (os error 13)"),
             (0o555, None, "OSError Failed to create file: Permission denied (os error 13)"),
             (0o555, 0o666, "written"),  # a folder that takes no new names: the file is written in place
             (0o1777, 0o666, "written")]  # another user's file in a sticky folder cannot be replaced: nor here
    try:
        for k, (folder_mode, file_mode, outcome) in enumerate(cases):
            folder = base / f"f{k}"
            folder.mkdir()
            if file_mode is not None:
                (folder / "target").write_bytes(PREVIOUS)
                os.chmod(folder / "target", file_mode)
            os.chmod(folder, folder_mode)
            # Root may write anything: the child writes as an ordinary user then.
            proc = run_child(tmp_path, folder / "target", f"""
                obj = {load}
                if os.geteuid() == 0:
                    os.setgid(65534)
                    os.setuid(65534)
                try:
                    {call}
                    print("written")
                except Exception as e:
                    print(type(e).__name__, e)
                """)
            got, err = proc.communicate(timeout=60)
            os.chmod(folder, 0o755)
            assert got == outcome + "\n", (k, err)
            assert os.listdir(folder) == ([] if file_mode is None else ["target"]), k
            if file_mode is not None:
                assert ((folder / "target").read_bytes() == PREVIOUS) == (outcome != "written"), k
                assert stat.S_IMODE(os.stat(folder / "target").st_mode) == file_mode, k
    finally:
        shutil.rmtree(base)


def other_user_folder():
    """A folder that every user may reach and write in (the test's own is closed to other users)."""
    folder = pathlib.Path(tempfile.mkdtemp())
    os.chmod(folder, 0o777)
    return folder


# Users and groups that no process of the machine is likely to have.
OWNER, MEMBER, OUTSIDER, MEMBER_GROUP, SHARED_GROUP = 61001, 61002, 61003, 61100, 61200
# A child's statement that makes it OWNER, an ordinary user, when the tests run as root (they are one otherwise).
BECOME_OWNER = f"os.geteuid() == 0 and (os.setgroups([]), os.setgid({OWNER}), os.setuid({OWNER}))"


def owned(path):
    """Gives `path` to OWNER, when the tests run as root."""
    if os.geteuid() == 0:
        os.chown(path, OWNER, OWNER)


# Writers in processes of their own rewrite the target again and again while this one reads it. A file once in
# place never changes: a write into it would show in a read, or in its size or time, read again through the
# descriptor kept open until the next read.
CONCURRENT_WRITES = """
obj = {load}
{become}
{call}
whole = open(TARGET, "rb").read()
writers = []
for _ in range(4):
    pid = os.fork()
    if pid == 0:
        status = 0
        try:
            until = time.monotonic() + 1.0
            while time.monotonic() < until:
                {call}
        except BaseException as e:
            print("writer:", type(e).__name__, e, flush=True)
            status = 1
        os._exit(status)
    writers.append(pid)
reads = partial = changed = 0
last = None
until = time.monotonic() + 1.0
while time.monotonic() < until:
    f = open(TARGET, "rb")
    seen = os.fstat(f.fileno())
    reads += 1
    partial += f.read() != whole
    if last is not None:
        now = os.fstat(last[1].fileno())
        changed += (now.st_mtime_ns, now.st_size) != last[0]
        last[1].close()
    last = ((seen.st_mtime_ns, seen.st_size), f)
print(reads, partial, changed, [os.waitstatus_to_exitcode(os.waitpid(p, 0)[1]) for p in writers])
"""


@pytest.mark.parametrize("who", ["root", "owner"])
@pytest.mark.parametrize("name,data,load,call,errors", WRITERS, ids=WRITER_IDS)
def test_concurrent_writers_replace_the_file_whole(tmp_path, name, data, load, call, errors, who):
    # Root may keep all a file has; its owner all it can see: each replaces it whole.
    if who == "root" and os.geteuid() != 0:
        pytest.skip("needs root")
    write_input(tmp_path, data, 200, 64)  # some 100 kB
    out = other_user_folder()
    try:
        (out / "target").write_bytes(PREVIOUS)
        if who == "owner":
            owned(out / "target")
        proc = run_child(tmp_path, out / "target", CONCURRENT_WRITES.format(
            load=load, call=call, become=BECOME_OWNER if who == "owner" else ""))
        got, err = proc.communicate(timeout=60)
        reads, partial, changed, statuses = got.split(" ", 3)
        assert int(reads) > 100 and statuses.strip() == "[0, 0, 0, 0]", (got, err)
        assert int(partial) == 0, f"{partial} of {reads} reads saw a file being written"
        assert int(changed) == 0, f"{changed} of {reads} files read were written in place"
        assert os.listdir(out) == ["target"]
    finally:
        shutil.rmtree(out)


def own_file(target):
    """An ordinary user's file, with a mode and an attribute of its own."""
    target.write_bytes(PREVIOUS)
    os.chmod(target, 0o640)
    owned(target)
    try:
        os.setxattr(target, "user.origin", b"survey 7")
    except OSError as e:
        pytest.skip(f"no user attributes here: {e}")


def shared_with_group(target):
    target.write_bytes(PREVIOUS)
    os.chown(target, OWNER, SHARED_GROUP)
    os.chmod(target, 0o660)


def with_second_name(target):
    target.write_bytes(PREVIOUS)
    os.link(target, target.with_name("other"))


# A file and its writer, as (uid, gid, supplementary groups), "owner" (OWNER, or the tests' own user) or "root",
# and whether the new file takes its place: where a rename would change it, the new bytes are copied over it.
# (what, the file's making, the writer, renamed)
KEPT_FILES = [
    ("own file of an ordinary user", own_file, "owner", True),
    ("group file rewritten by a member who is not its owner", shared_with_group,
     (MEMBER, MEMBER_GROUP, [SHARED_GROUP]), False),
    ("file with a second name", with_second_name, "root", False),
]


def looks(path):
    st = os.stat(path)
    return st.st_ino, st.st_uid, st.st_gid, st.st_mode, {a: os.getxattr(path, a) for a in os.listxattr(path)}


@pytest.mark.parametrize("what,make,writer,renamed", KEPT_FILES, ids=[k[0] for k in KEPT_FILES])
@pytest.mark.parametrize("name,data,load,call,errors", WRITERS, ids=WRITER_IDS)
def test_rewrites_keep_what_the_file_had(tmp_path, name, data, load, call, errors, what, make, writer, renamed):
    if writer != "owner" and os.geteuid() != 0:
        pytest.skip("needs root to make files of other users")
    write_input(tmp_path, data, 3, 2)
    folder = other_user_folder()
    target = folder / "target"
    try:
        make(target)
        before = looks(target)
        if writer == "owner":
            become = BECOME_OWNER
        elif writer == "root":
            become = ""
        else:
            become = f"os.setgroups({writer[2]}); os.setgid({writer[1]}); os.setuid({writer[0]})"
        proc = run_child(tmp_path, target, f"""
            obj = {load}
            {call.replace("TARGET", "TARGET + '.want'")}
            {become}
            {call}
            """)
        got, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, err
        want = target.with_name("target.want").read_bytes()
        assert target.read_bytes() == want
        after = looks(target)
        assert after[1:] == before[1:], what
        assert (after[0] != before[0]) == renamed, "renamed" if after[0] != before[0] else "copied"
        names = sorted(os.listdir(folder))
        if make is with_second_name:
            assert (folder / "other").read_bytes() == want
        assert names == sorted(["target", "target.want"] + (["other"] if make is with_second_name else []))
        if make is shared_with_group:
            reader = subprocess.run([sys.executable, "-c", f"open({str(target)!r}, 'rb')"], user=OUTSIDER,
                                    group=OUTSIDER, extra_groups=[], capture_output=True, text=True)
            assert "PermissionError" in reader.stderr, reader
    finally:
        shutil.rmtree(folder)


def skip_without_strace():
    if shutil.which("strace") is None:
        pytest.skip("needs strace")


def stopped_after_look(look, target):
    """The command that runs a child under strace, which stops it (SIGSTOP) right after its `look`-th look (a stat)
    at `target`, and says so on its error output."""
    return ["strace", "-f", "-qq", "-P", str(target), "-e", "trace=newfstatat", "-e",
            f"inject=newfstatat:signal=SIGSTOP:when={look}"]


def wait_stopped(proc):
    """The pid of the child of `proc` (run under stopped_after_look) once it is stopped."""
    for line in proc.stderr:
        if "--- stopped by SIGSTOP ---" in line:
            with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
                return int(f.read().split()[0])
    pytest.fail(f"the child never looked at its target: {proc.communicate(timeout=60)}")


# A write past the limit fails with EFBIG.
LIMIT_FILE_SIZE = ("signal.signal(signal.SIGXFSZ, signal.SIG_IGN); "
                   "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))")


@pytest.mark.parametrize("change", ["replaced by another writer", "removed, the write then fails"])
@pytest.mark.parametrize("name,data,load,call,errors", WRITERS, ids=WRITER_IDS)
def test_a_target_changed_once_the_opening_looked_at_it(tmp_path, name, data, load, call, errors, change):
    # The child stops right after the opening's first look at the target, while another process changes it: the
    # write goes on as if the target had been so from the start. A file that another writer put there is replaced
    # by a rename, not written into; a target removed is not made again by a write that fails.
    skip_without_strace()
    write_input(tmp_path, data, 2000, 4)
    out = folder_with(tmp_path, PREVIOUS)
    target = out / "target"
    fails = change.startswith("removed")
    want = tmp_path / "want"
    proc = run_child(tmp_path, target, f"""
        obj = {load}
        {call.replace("TARGET", repr(str(want)))}
        {LIMIT_FILE_SIZE if fails else ""}
        try:
            {call}
            print("written")
        except Exception as e:
            print(type(e).__name__, e)
        """, wrap=stopped_after_look(1, target))
    try:
        pid = wait_stopped(proc)
        if fails:
            target.unlink()
        else:
            (out / "other").write_bytes(b"another writer's whole file\n")
            os.rename(out / "other", target)
            theirs = os.stat(target).st_ino
        os.kill(pid, signal.SIGCONT)
        got, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    if fails:
        assert got == f"ValueError {errors[27]}\n", err
        assert os.listdir(out) == []
    else:
        assert got == "written\n", err
        assert os.listdir(out) == ["target"]
        assert os.stat(target).st_ino != theirs, "written into the other writer's file"
        assert target.read_bytes() == want.read_bytes()


def copy_target(folder):
    """A file whose new bytes are copied over it, whoever writes it: one with a second name ("other")."""
    with_second_name(folder / "target")
    return folder / "target"


def strace_ops(trace, path):
    """[(call, arguments, result)] of the calls on the file that a copy over `path` opened, from strace lines."""
    ops, fd = [], None
    for line in trace.splitlines():
        line = re.sub(r"^(\[pid +\d+\] |\d+ +)", "", line)  # without the thread's pid
        parts = re.match(r"(\w+)\((.*)\) +=  ?(.*)", line)
        if parts is None:
            continue
        call, args, result = parts.groups()
        if fd is None:
            if call == "openat" and f'"{path}"' in args and "O_NOFOLLOW" in args:
                fd = result.split()[0]
                ops.append((call, args, result))
        elif args.split(",")[0] == fd:
            ops.append((call, args, result))
            if call == "close":
                break
    return ops


@pytest.mark.parametrize("name,data,load,call,errors", WRITERS, ids=WRITER_IDS)
def test_a_copy_reserves_its_room_and_flushes(tmp_path, name, data, load, call, errors):
    # Over a file that keeps all it had, the bytes are copied: under the lock that concurrent copies take, the room
    # is reserved before the old bytes change, they are overwritten without truncating first, cut to length and
    # flushed before the call returns. No open ever truncates or creates the target.
    skip_without_strace()
    write_input(tmp_path, data, 200, 64)  # some 100 kB over a shorter file
    out = folder_with(tmp_path, None)
    target = copy_target(out)
    trace = tmp_path / "trace"
    proc = run_child(tmp_path, target, f"""
        obj = {load}
        {call}
        """, wrap=["strace", "-f", "-qq", "-o", str(trace), "-P", str(target), "-e",
                   "trace=openat,flock,fallocate,write,pwrite64,ftruncate,fsync,close"])
    got, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    size = os.stat(target).st_size
    text = trace.read_text()
    ops = strace_ops(text, target)
    calls = [c for c, _, _ in ops]
    assert calls[:3] == ["openat", "flock", "fallocate"], text
    assert set(calls[3:-3]) == {"write"}, text
    assert calls[-3:] == ["ftruncate", "fsync", "close"], text
    assert ops[1][1].endswith("LOCK_EX")
    assert ops[2][1].endswith(f"FALLOC_FL_KEEP_SIZE, 0, {size}")
    assert ops[-3][1].endswith(f", {size}")
    assert "O_TRUNC" not in text and "O_CREAT" not in text, text
    assert (out / "other").read_bytes() == target.read_bytes() and len(target.read_bytes()) == size
    assert sorted(os.listdir(out)) == ["other", "target"]


def lock_waiters(path):
    """How many processes wait for a lock on the file at `path` (its lines marked "->" in /proc/locks)."""
    st = os.stat(path)
    inode = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino} "
    with open("/proc/locks") as f:
        return sum(" -> " in line and inode in line for line in f)


def wait_for_lock_waiters(path, n, procs, timeout=60):
    """Waits until `n` of `procs` wait for the lock on `path`; fails when one ends instead, or at the timeout."""
    until = time.monotonic() + timeout
    while lock_waiters(path) < n:
        ended = [p.args for p in procs if p.poll() is not None]
        assert not ended, f"a writer did not wait for the copy in progress: {[p.communicate() for p in procs]}"
        assert time.monotonic() < until, f"the writers never waited for the lock in {timeout} s"
        time.sleep(0.01)


@pytest.mark.parametrize("end", ["it ends", "Ctrl-C", "the file is replaced meanwhile"])
@pytest.mark.parametrize("name,data,load,call,errors", WRITERS, ids=WRITER_IDS)
def test_copies_wait_for_a_copy_in_progress(tmp_path, name, data, load, call, errors, end):
    # This process copies into the file (it holds the lock that copies take) while writers wait for it: until it
    # ends, when one writer's whole output follows another's; until Ctrl-C, which leaves the file as it was; or
    # until the file is replaced, which the writer then replaces in its turn.
    write_input(tmp_path, data, 200, 64)  # some 100 kB
    (tmp_path / "short").mkdir()
    write_input(tmp_path / "short", data, 3, 2)  # some 100 bytes
    out = folder_with(tmp_path, None)
    target = copy_target(out)
    report = lambda want: f"""
        obj = {load}
        {call.replace("TARGET", repr(str(out / want)))}
        print("start", flush=True)
        try:
            {call}
            print("written", flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
        """
    held = os.open(target, os.O_RDONLY)
    writers = []
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        writers.append(run_child(tmp_path, target, report("target.want")))
        if end == "it ends":
            writers.append(run_child(tmp_path / "short", target, report("short.want")))
        for w in writers:
            assert w.stdout.readline() == "start\n", w.communicate()
        wait_for_lock_waiters(target, len(writers), writers)
        if end == "Ctrl-C":
            sent = time.monotonic()
            writers[0].send_signal(signal.SIGINT)
            # Answered while the copy is still in progress.
            answer = writers[0].stdout.readline()
        elif end == "the file is replaced meanwhile":
            (out / "new").write_bytes(PREVIOUS)
            os.rename(out / "new", target)
        os.close(held)
        held = None
        said = [w.communicate(timeout=60) for w in writers]
    finally:
        if held is not None:
            os.close(held)
        for w in writers:
            w.kill()
            w.wait()
    wants = [(out / n).read_bytes() for n in ("target.want", "short.want") if (out / n).exists()]
    names = sorted(os.listdir(out))
    if end == "Ctrl-C":
        assert answer.startswith("interrupted "), (answer, said)
        assert float(answer.split()[1]) - sent < 2, "Ctrl-C came late"
        assert target.read_bytes() == PREVIOUS and (out / "other").read_bytes() == PREVIOUS, said
        assert names == ["other", "target", "target.want"]
        return
    assert [o for o, _ in said] == ["written\n"] * len(writers), said
    assert target.read_bytes() in wants, "the file is no writer's whole output"
    if end == "it ends":
        assert (out / "other").read_bytes() == target.read_bytes()
        assert names == ["other", "short.want", "target", "target.want"]
    else:
        # The new file had one name: the writer renamed its own over it.
        assert target.read_bytes() == wants[0] and (out / "other").read_bytes() == PREVIOUS
        assert names == ["other", "target", "target.want"]


@pytest.mark.parametrize("name,data,load,call,errors", WRITERS, ids=WRITER_IDS)
def test_a_full_disk_fails_a_copy_before_it_begins(tmp_path, name, data, load, call, errors):
    # On a file system with room for the new file beside the old one, but not for a second copy of it, the copy
    # over a file with two names fails with the old bytes whole.
    if os.geteuid() != 0:
        pytest.skip("needs root to mount a small file system")
    write_input(tmp_path, data, 1000, 64)  # some 500 kB
    proc = run_child(tmp_path, tmp_path / "want", f"""
        obj = {load}
        {call}
        """)
    assert proc.communicate(timeout=60) and proc.returncode == 0
    pages = -(-os.stat(tmp_path / "want").st_size // 4096)
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={(pages * 3 // 2 + 4) * 4}k", "tmpfs", str(disk)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a file system here: {mounted.stderr}")
    try:
        target = copy_target(disk)
        proc = run_child(tmp_path, target, f"""
            obj = {load}
            try:
                {call}
                print("written")
            except ValueError as e:
                print(e)
            """)
        got, err = proc.communicate(timeout=60)
        assert got == errors[28] + "\n", err
        assert target.read_bytes() == PREVIOUS and (disk / "other").read_bytes() == PREVIOUS
        assert sorted(os.listdir(disk)) == ["other", "target"]
    finally:
        subprocess.run(["umount", str(disk)], check=True)


# A SIGALRM handler, run every 0.2 ms at the call's polls (Python runs its handlers there), acts once: at the
# first poll where `moment()` holds. It looks with SIGALRM blocked, so that no run of the handler cuts into
# another's reads (Python runs handlers inside a read that a signal cut short, and may lose what one raised), and
# acts once it has taken its turn. `acted` says whether it did.
AT_A_POLL = """
def hidden():
    folder = os.path.dirname(TARGET) or "."
    return [n for n in os.listdir(folder) if n.startswith(".")]
acted = []
def at_a_poll(moment, action):
    def handler(signum, frame):
        signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGALRM])
        try:
            if acted or not moment():
                return
            signal.setitimer(signal.ITIMER_REAL, 0)
            acted.append(True)
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGALRM])
        action()
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
"""

# What another process does to the target while the data is written, and the writer: the file is written as the
# target is then, by the file's owner, or by root.
DURING_THE_WRITE = [
    ("removed", "os.remove(TARGET)", "owner"),
    ("a pipe put there", "os.remove(TARGET), os.mkfifo(TARGET)", "owner"),
    ("made private", "os.chmod(TARGET, 0o600), os.removexattr(TARGET, 'system.posix_acl_access')", "root"),
]


@pytest.mark.parametrize("what,change,writer", DURING_THE_WRITE, ids=[d[0] for d in DURING_THE_WRITE])
@pytest.mark.parametrize("name,data,load,call,errors", WRITERS, ids=WRITER_IDS)
def test_the_target_changed_while_the_data_is_written(tmp_path, name, data, load, call, errors, what, change, writer):
    # The new file takes what the target has when the write ends: a target removed, or put aside for a pipe, is
    # made anew as a new file is; one made private stays private.
    if writer == "root" and os.geteuid() != 0:
        pytest.skip("needs root")
    write_input(tmp_path, data, 20_000, 16)  # some 2.5 MB
    folder = other_user_folder()
    target = folder / "target"
    try:
        target.write_bytes(PREVIOUS)
        if writer == "owner":
            owned(target)
        else:
            os.chmod(target, 0o644)
            try:
                os.setxattr(target, "system.posix_acl_access", ACL)
            except OSError as e:
                pytest.skip(f"no ACLs here: {e}")
        saved = os.umask(0o022)
        try:
            proc = run_child(tmp_path, target, AT_A_POLL + f"""
obj = {load}
{call.replace("TARGET", "TARGET + '.want'")}
{BECOME_OWNER if writer == "owner" else ""}
at_a_poll(lambda: hidden(), lambda: ({change}))
{call}
print("written", bool(acted))
""")
            got, err = proc.communicate(timeout=60)
        finally:
            os.umask(saved)
            proc.kill()
            proc.wait()
        assert got == "written True\n", err
        assert target.read_bytes() == target.with_name("target.want").read_bytes()
        st = os.stat(target)
        assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == (0o600 if writer == "root" else 0o644)
        assert os.listxattr(target) == []
        assert sorted(os.listdir(folder)) == ["target", "target.want"]
    finally:
        shutil.rmtree(folder)


def append_only(folder, on):
    return subprocess.run(["chattr", "+a" if on else "-a", str(folder)], capture_output=True, text=True)


@pytest.mark.parametrize("name,data,load,call,errors", WRITERS, ids=WRITER_IDS)
def test_append_only_folders_are_written_in_place(tmp_path, name, data, load, call, errors):
    write_input(tmp_path, data, 2000, 4)
    out = folder_with(tmp_path, PREVIOUS)
    done = append_only(out, True)
    if done.returncode != 0:
        pytest.skip(f"no append-only folders here: {done.stderr}")
    try:
        inode = os.stat(out / "target").st_ino
        # The existing file and a new one, then a write that fails part way (a file size limit).
        proc = run_child(tmp_path, out / "target", f"""
            obj = {load}
            TARGET = {str(tmp_path / "want")!r}
            {call}
            for TARGET in {str(out / "target")!r}, {str(out / "new")!r}:
                {call}
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
            try:
                {call}
            except ValueError as e:
                print(e)
            """)
        got, err = proc.communicate(timeout=60)
        want = (tmp_path / "want").read_bytes()
        assert got == errors[27] + "\n", err
        assert sorted(os.listdir(out)) == ["new", "target"]
        assert os.stat(out / "target").st_ino == inode
        assert (out / "target").read_bytes() == want
        assert (out / "new").read_bytes()[:4096] == want[:4096]  # written in place, to the limit
    finally:
        append_only(out, False)


# A SIGALRM handler forks once, at the first of the call's polls where its moment has come, and the child leaves
# the handler by sys.exit, goes on with the inherited call, or first makes calls of its own (a parallel one among
# them, on two threads). Each process says how it ended; the child also how many hidden files it found at the fork.
# For the moment a copy waits for another one, this process holds the lock that copies take until it has forked.
FORK_IN_HANDLER = AT_A_POLL + """
import fcntl
obj = {load}
{before}
held = os.open(TARGET, os.O_RDONLY)
if {moment!r} == "waiting for another copy":
    fcntl.flock(held, fcntl.LOCK_EX)
def waiting():  # the copy has the target open for writing: it waits for the lock, and polls when a signal comes
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{{fd}}") == TARGET:
                flags = open(f"/proc/self/fdinfo/{{fd}}").read().split("flags:")[1].split()[0]
                if int(flags, 8) & os.O_ACCMODE == os.O_WRONLY:
                    return True
        except OSError:
            pass
    return False
MOMENTS = {{"before the file is opened": lambda: not hidden(), "while the data is written": lambda: bool(hidden()),
            "waiting for another copy": waiting, "while the data is read": lambda: True}}
kid = []
def fork():
    at_fork = len(hidden())
    kid.append(os.fork())
    os.close(held)
    if kid[0] != 0:
        return
    print("hidden", at_fork, flush=True)
    if {leave!r} == "exit":
        sys.exit(0)
    if {leave!r} == "call":
        ev = tw.Evaluator(2)
        raw, _ = tw.RawECCs.generate(ev, [tw.Gate.from_name(n) for n in ("h", "t", "cx")], 3)
        tw.IdentityProver.build_from_eccs(raw.simplify())
        raw.check_identity_subset(raw, ev)
        {load}
        print("calls ok", flush=True)
calling = []
at_a_poll(lambda: calling and MOMENTS[{moment!r}](), fork)
calling.append(True)
try:
    {call}
    outcome = "returned"
except BaseException as e:
    outcome = f"{{type(e).__name__}}: {{e}}"
if kid and kid[0] == 0:
    print("child", outcome, flush=True)
    os._exit(0)
if kid:
    os.waitpid(kid[0], 0)
print("parent", outcome, flush=True)
"""
# The postcard writers check their gates before they open the file; a copy waits for another one over a file with
# a second name. The reader reads at an offset of its own, so that both processes read the whole file.
FORK_MOMENTS = ["before the file is opened", "while the data is written", "waiting for another copy"]
FORK_CALLS = [(name, data, load, call, moment, leave) for name, data, load, call, _ in WRITERS
              for moment in FORK_MOMENTS if moment != "before the file is opened" or name != "ECCs.dump_quartz"
              for leave in ["exit", "return"] + ["call"] * (moment == "while the data is written")] + [
    ("ECCs.from_postcard", "set.bin", "tw.ECCs.from_postcard(SET)", "assert tw.ECCs.from_postcard(SET) == obj",
     "while the data is read", leave) for leave in ["exit", "return", "call"]]


@pytest.mark.parametrize("name,data,load,call,moment,leave", FORK_CALLS,
                         ids=[f"{c[0]}, {c[4]}, {c[5]}" for c in FORK_CALLS])
def test_a_child_forked_during_a_file_call_leaves_it_to_its_parent(tmp_path, name, data, load, call, moment, leave):
    write_input(tmp_path, data, 20_000, 16)  # some 2.5 MB
    out = folder_with(tmp_path, PREVIOUS)
    if moment == "waiting for another copy":
        os.link(out / "target", out / "other")
    writer = name != "ECCs.from_postcard"
    # The bytes of an undisturbed write of the same object.
    before = call.replace("TARGET", repr(str(tmp_path / "want"))) if writer else ""
    proc = run_child(tmp_path, out / "target", FORK_IN_HANDLER.format(load=load, before=before, call=call,
                                                                       moment=moment, leave=leave),
                     RAYON_NUM_THREADS="2")
    try:
        got, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
        proc.wait()
        (tmp_path / data).unlink()
    # Without the search's progress lines of the child's calls.
    said = dict(line.split(" ", 1) for line in got.splitlines() if line.split(" ")[0] in {"hidden", "calls", "child",
                                                                                        "parent"})
    assert said.keys() == {"hidden", "child", "parent"} | ({"calls"} if leave == "call" else set()), (got, err)
    assert said["parent"] == "returned", err
    assert said["hidden"] == str(int(writer and moment != "before the file is opened")), moment
    if leave == "call":
        assert said["calls"] == "ok", err
    if leave == "exit":
        assert said["child"] == "SystemExit: 0", err
    elif writer:
        assert said["child"].startswith("PanicException: The write of "), err
        assert said["child"].endswith("a process forked from it cannot go on with it"), err
    else:
        assert said["child"] == "returned", err
    want = (tmp_path / "want").read_bytes() if writer else PREVIOUS
    assert (out / "target").read_bytes() == want
    if moment == "waiting for another copy":
        assert sorted(os.listdir(out)) == ["other", "target"]
        assert (out / "other").read_bytes() == want
    else:
        assert os.listdir(out) == ["target"]
