"""convert() and convert_tree() against the brushconv command: the
command's bytes, its messages, and the batch rules (which files are taken,
where their outputs go, keeping, force and clashes), in this process and on
a Dask LocalCluster of two worker processes, one of them killed mid-run.

Run from ctest (Python.Files) with the built package on PYTHONPATH and
BRUSHCONV_COMMAND naming the built command."""
import concurrent.futures
import os
import pathlib
import signal
import subprocess
import sys
import threading

import pytest

import brushconv
import brushconv.files
from brushconv import _brushconv
from brush_files import brush, command_output, command_run, random_brush, row_bytes

# The generated tree: each file's bytes, and for each file the walk takes
# the output it goes to (None for a file the walk leaves alone).
CLASH_FIRST = "clash.BRUSH"  # before "clash.brush" in the order of names
TREE = {
    "a.brush": (random_brush(37, 21, 1), "a"),
    "UPPER.BRUSH": (random_brush(16, 3, 2), "UPPER"),
    "notes.txt": (b"not a picture\n", None),
    "notes.brush.txt": (random_brush(3, 3, 3), None),
    "empty.brush": (brush(0, 5), "empty"),
    CLASH_FIRST: (random_brush(9, 9, 4), "clash"),
    "clash.brush": (random_brush(9, 9, 5), "clash"),
    "sub/deeper/b.Brush": (random_brush(65, 2, 6), "sub/deeper/b"),
    "sub/bad.brush": (b"P4\n1 1\n\x00", "sub/bad"),
    "sub/cut.brush": (random_brush(40, 40, 7)[:16 + 3 * row_bytes(40) + 1], "sub/cut"),
    "sub/short-header.brush": (b"\x01\x00\x00", "sub/short-header"),
    # A folder whose name ends in .brush is walked, not taken.
    "sub/folder.brush/c.brush": (random_brush(1, 1, 8), "sub/folder.brush/c"),
    # Its output cannot be made: a file stands where its folder would go.
    "blocked/d.brush": (random_brush(5, 5, 9), "blocked/d"),
}
LINKS = {
    "link.brush": ("a.brush", "link"),  # a link to a file is taken
    "linked-folder": ("sub", None),     # a link to a folder is not followed
    "dangling.brush": ("gone.brush", "dangling"),  # fails as opening it does
}
CLASHES = {"clash.brush"}


def make_tree(root):
    for name, (data, _) in TREE.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    for name, (points_to, _) in LINKS.items():
        (root / name).symlink_to(points_to)


def block(target):
    """Makes the one output of the tree that cannot be written."""
    target.mkdir(parents=True, exist_ok=True)
    (target / "blocked").write_bytes(b"a file where a folder would go")


def taken():
    """(source name, output name without suffix) for every file taken."""
    files = {name: output for name, (_, output) in TREE.items() if output}
    files.update({name: output for name, (_, output) in LINKS.items() if output})
    return files


def expected(source, target, kind, tmp_path):
    """What convert_tree must give, from the command run on each file taken
    with -o at the same place in a folder laid out as target: (converted,
    failed, outputs)."""
    scratch = tmp_path / ("expected-" + kind)
    block(scratch)
    converted, failed, outputs = [], [], {}
    for name, output in taken().items():
        source_path = str(source / name)
        out_name = f"{output}.{kind}"
        if name in CLASHES:
            failed.append((source_path, f"{target / out_name}: already written from another file in this run"))
            continue
        if not out_name.startswith("blocked/"):
            (scratch / out_name).parent.mkdir(parents=True, exist_ok=True)
        status, written, message = command_run(source_path, scratch / out_name)
        if status == 0:
            converted.append(source_path)
            outputs[out_name] = written
        else:
            failed.append((source_path, message.replace(str(scratch), str(target))))
    return sorted(converted), sorted(failed), outputs


def files_below(folder):
    """Every file below folder and its bytes, the obstacle left out."""
    return {str(path.relative_to(folder)): path.read_bytes()
            for path in folder.rglob("*") if path.is_file() and path.name != "blocked"}


@pytest.fixture(scope="module")
def cluster():
    if os.environ.get("BRUSHCONV_DASK") == "required":
        import distributed
    else:
        distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=40) as local_cluster:
        with distributed.Client(local_cluster) as client:
            # Nothing of it listens beyond this machine.
            addresses = [local_cluster.scheduler_address, *client.scheduler_info()["workers"]]
            assert all(address.startswith("tcp://127.0.0.1:") for address in addresses), addresses
            yield client


@pytest.mark.parametrize("where, kind", [("here", "png"), ("here", "pbm"), ("dask", "png")])
def test_a_tree_gives_the_commands_files_and_messages(where, kind, tmp_path, request):
    client = request.getfixturevalue("cluster") if where == "dask" else None
    source, target = tmp_path / "source", tmp_path / "target"
    make_tree(source)
    block(target)
    converted, failed, outputs = expected(source, target, kind, tmp_path)
    # The table covers what it means to: a PNG of 0 pixels fails, a PBM not.
    assert (str(source / "empty.brush") in converted) == (kind == "pbm")
    assert str(source / "sub/cut.brush") in converted

    result = brushconv.convert_tree(source, target, png=kind == "png", client=client)

    assert result.converted == converted
    assert result.failed == failed
    assert result.kept == []
    assert not result.ok
    # Only whole outputs, each the command's bytes, and no temporary file.
    assert files_below(target) == outputs


def test_resume_keeps_what_is_there_and_force_writes_over_it(tmp_path):
    source, target = tmp_path / "source", tmp_path / "target"
    make_tree(source)
    first = brushconv.convert_tree(source, target)
    outputs = files_below(target)
    (target / "a.png").write_bytes(b"left by someone")
    (target / "sub" / "deeper" / "b.png").unlink()

    again = brushconv.convert_tree(source, target)
    assert again.converted == [str(source / "sub/deeper/b.Brush")]
    assert sorted(again.kept + again.converted) == first.converted
    assert again.failed == first.failed
    assert (target / "a.png").read_bytes() == b"left by someone"
    assert files_below(target) == {**outputs, "a.png": b"left by someone"}

    forced = brushconv.convert_tree(source, target, force=True)
    assert forced.converted == first.converted
    assert forced.kept == []
    # The clash is refused with force too, never written over the first.
    assert forced.failed == first.failed
    assert files_below(target) == outputs


def test_a_worker_killed_mid_run_leaves_whole_exact_outputs(cluster, tmp_path, monkeypatch):
    source, here, there = tmp_path / "source", tmp_path / "here", tmp_path / "there"
    for i in range(96):
        path = source / f"folder{i % 4}" / f"picture{i}.brush"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(random_brush(512, 256, i))
    local = brushconv.convert_tree(source, here)
    assert len(local.converted) == 96

    # Small tasks, so that the killed worker had some under way and more
    # were still to come.
    monkeypatch.setattr(brushconv.files, "FILES_PER_TASK", 3)
    pids = cluster.run(os.getpid)
    killed = []

    def kill_one(done, found):
        if done >= 12 and not killed:
            worker, pid = sorted(pids.items())[0]
            os.kill(pid, signal.SIGKILL)
            killed.append(worker)

    result = brushconv.convert_tree(source, there, client=cluster, progress=kill_one)
    assert killed
    assert result.failed == []
    # A retried task finds the outputs its lost worker had placed, whole,
    # and keeps them.
    assert sorted(result.converted + result.kept) == local.converted
    assert files_below(there) == files_below(here)
    # The nanny brings the worker back for whatever runs next.
    cluster.wait_for_workers(2, timeout=60)


def small_tree(root, count):
    for i in range(count):
        (root / f"folder{i % 3}").mkdir(parents=True, exist_ok=True)
        (root / f"folder{i % 3}" / f"p{i}.brush").write_bytes(random_brush(9, 4, i))


def test_one_batch_on_each_thread_at_once(tmp_path, monkeypatch):
    # A stand-in for the conversion counts the batches under way at once;
    # each waits (for a while at most) until four are, as four threads give.
    monkeypatch.setattr(os, "sched_getaffinity", lambda _: {0, 1, 2, 3}, raising=False)
    monkeypatch.setattr(os, "cpu_count", lambda: 4)
    monkeypatch.setattr(brushconv.files, "FILES_PER_BATCH", 1)
    lock = threading.Lock()
    all_running = threading.Event()
    counts = {"now": 0, "most": 0}

    def counted(batch, png, force):
        with lock:
            counts["now"] += 1
            counts["most"] = max(counts["most"], counts["now"])
            if counts["now"] == 4:
                all_running.set()
        all_running.wait(timeout=10)
        with lock:
            counts["now"] -= 1
        return [source for source, _, _ in batch], [], []

    monkeypatch.setattr(brushconv.files, "_convert_batch", counted)
    source = tmp_path / "source"
    small_tree(source, 12)
    result = brushconv.convert_tree(source, tmp_path / "target")
    assert len(result.converted) == 12
    assert counts["most"] == 4


def test_on_dask_as_many_tasks_ahead_as_two_for_each_thread(cluster, tmp_path, monkeypatch):
    # Tasks handed to the cluster and not yet taken back, counted at each
    # hand-over: never more than the window, which a longer run fills.
    monkeypatch.setattr(brushconv.files, "FILES_PER_TASK", 1)

    class CountingClient:
        def __init__(self, client):
            self.client = client
            self.threads = None
            self.submitted = 0
            self.taken = 0
            self.most = 0

        def nthreads(self):
            threads = self.client.nthreads()
            self.threads = sum(threads.values())
            return threads

        def submit(self, *args, **kwargs):
            self.submitted += 1
            self.most = max(self.most, self.submitted - self.taken)
            return self.client.submit(*args, **kwargs)

    counting = CountingClient(cluster)

    def took(done, found):
        counting.taken = done

    source = tmp_path / "source"
    small_tree(source, 20)
    result = brushconv.convert_tree(source, tmp_path / "target", client=counting, progress=took)
    assert len(result.converted) == 20
    assert counting.submitted == 20
    assert counting.most == 2 * counting.threads


def test_convert_writes_the_commands_bytes(tmp_path):
    pictures = {
        "1x1": random_brush(1, 1, 1),
        "17x9": random_brush(17, 9, 2),
        "300x5": random_brush(300, 5, 3),
        "cut": random_brush(40, 40, 4)[:100],
        "widest": random_brush(65535, 2, 5),
    }
    for name, data in pictures.items():
        source = tmp_path / f"{name}.brush"
        source.write_bytes(data)
        for suffix in (".png", ".pbm", ".PNG"):
            target = tmp_path / "out" / (name + suffix)
            brushconv.convert(source, target)
            assert target.read_bytes() == command_output(source, suffix[1:].lower()), (name, suffix)


@pytest.mark.skipif(not hasattr(os, "fchown"), reason="no permission bits to keep")
def test_a_replaced_target_keeps_its_permissions(tmp_path):
    # As -o keeps them: a private image stays private once made again, by
    # convert and by convert_tree with force alike.
    source = tmp_path / "in" / "p.brush"
    source.parent.mkdir()
    source.write_bytes(random_brush(9, 4, 6))
    for mode in (0o600, 0o640):
        target = tmp_path / "one.png"
        target.write_bytes(b"old")
        target.chmod(mode)
        brushconv.convert(source, target)
        assert target.read_bytes() == command_output(source, "png")
        assert target.stat().st_mode & 0o777 == mode
        tree_target = tmp_path / "out" / "p.png"
        tree_target.parent.mkdir(exist_ok=True)
        tree_target.write_bytes(b"old")
        tree_target.chmod(mode)
        result = brushconv.convert_tree(source.parent, tree_target.parent, force=True)
        assert result.converted == [str(source)], result.failed
        assert tree_target.read_bytes() == command_output(source, "png")
        assert tree_target.stat().st_mode & 0o777 == mode


def test_convert_on_many_threads_at_once(tmp_path):
    # Each conversion has writers of its own: threads side by side give each
    # image exactly the bytes it gives alone.
    sources = []
    for i in range(16):
        source = tmp_path / f"{i}.brush"
        source.write_bytes(random_brush(700 + i, 300, i))
        sources.append(source)
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda s: brushconv.convert(s, s.with_suffix(".png")), sources))
        list(pool.map(lambda s: brushconv.convert(s, s.with_suffix(".pbm")), sources))
    for source in sources:
        for kind in ("png", "pbm"):
            assert source.with_suffix("." + kind).read_bytes() == command_output(source, kind)


@pytest.mark.parametrize("data, target_name", [
    (b"hello", "out.png"),
    (brush(0, 5), "out.png"),
    (b"\x01\x00\x00", "out.pbm"),
])
def test_convert_raises_the_commands_message_and_keeps_the_old_target(data, target_name, tmp_path):
    source = tmp_path / "in.brush"
    source.write_bytes(data)
    status, _, message = command_run(source, tmp_path / ("command-" + target_name))
    assert status == 1
    target = tmp_path / target_name
    target.write_bytes(b"an earlier picture")
    with pytest.raises(brushconv.BrushError) as raised:
        brushconv.convert(source, target)
    assert str(raised.value) == message
    assert raised.value.filename == str(source)
    assert target.read_bytes() == b"an earlier picture"
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted(["in.brush", target_name])


def test_convert_refuses_what_it_cannot_do(tmp_path):
    source = tmp_path / "in.brush"
    source.write_bytes(random_brush(8, 8, 1))
    with pytest.raises(ValueError):
        brushconv.convert(source, tmp_path / "out.jpg")
    with pytest.raises(FileNotFoundError):
        brushconv.convert(tmp_path / "missing.brush", tmp_path / "out.png")
    with pytest.raises(IsADirectoryError):
        brushconv.convert(tmp_path, tmp_path / "out.png")
    assert [path.name for path in tmp_path.iterdir()] == ["in.brush"]
    with pytest.raises(NotADirectoryError):
        brushconv.convert_tree(source, tmp_path / "tree")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full, a device that is always full")
def test_a_failed_write_gives_the_commands_message_and_the_next_image_is_whole(tmp_path):
    source = tmp_path / "in.brush"
    source.write_bytes(random_brush(3000, 800, 1))
    for kind in ("png", "pbm"):
        with open("/dev/full", "wb") as full:
            command = subprocess.run([os.environ["BRUSHCONV_COMMAND"], "--png" if kind == "png" else "--", source],
                                     stdout=full, stderr=subprocess.PIPE, check=False)
        assert command.returncode == 1
        message = command.stderr.decode().rstrip("\n").split(": ", 1)[1]
        with open(source, "rb") as brush_file, open("/dev/full", "wb") as full:
            with pytest.raises(OSError) as raised:
                _brushconv.convert(brush_file.fileno(), full.fileno(), kind == "png")
        assert raised.value.strerror == message
        # The same thread's next image starts afresh.
        brushconv.convert(source, tmp_path / ("out." + kind))
        assert (tmp_path / ("out." + kind)).read_bytes() == command_output(source, kind)


def test_the_example_converts_a_tree_and_names_each_failure(tmp_path):
    example = pathlib.Path(__file__).resolve().parents[2] / "examples" / "convert_tree.py"
    source = tmp_path / "source"
    (source / "sub").mkdir(parents=True)
    (source / "good.brush").write_bytes(random_brush(20, 20, 1))
    (source / "sub" / "bad.brush").write_bytes(b"not one")
    runs = [subprocess.run([sys.executable, str(example), str(source), str(tmp_path / "png")],
                           capture_output=True, text=True, check=False) for _ in range(2)]
    for run, summary in zip(runs, ["1 converted, 0 kept, 1 failed", "0 converted, 1 kept, 1 failed"]):
        assert run.returncode == 1
        lines = run.stderr.splitlines()
        assert f"{source / 'sub' / 'bad.brush'}: {command_run(source / 'sub' / 'bad.brush', tmp_path / 'x.png')[2]}" in lines
        assert lines[-1] == summary
    assert (tmp_path / "png" / "good.png").read_bytes() == command_output(source / "good.brush", "png")


def test_a_folder_that_cannot_be_read_is_one_failure_and_the_rest_converts(tmp_path):
    source, target = tmp_path / "source", tmp_path / "target"
    (source / "a").mkdir(parents=True)
    (source / "a" / "one.brush").write_bytes(random_brush(5, 5, 1))
    (source / "z.brush").write_bytes(random_brush(6, 6, 2))
    # A tree deeper than any path the system takes, made one folder at a
    # time from the one above; its files are never reached.
    deep = os.open(source, os.O_RDONLY)
    for _ in range(10000):
        os.mkdir("d", dir_fd=deep)
        below = os.open("d", os.O_RDONLY, dir_fd=deep)
        os.close(deep)
        deep = below
    os.close(deep)
    expected_failures = 1
    if os.geteuid() != 0:
        # A folder that cannot be listed, for an account that obeys its mode.
        (source / "locked").mkdir()
        (source / "locked" / "hidden.brush").write_bytes(random_brush(3, 3, 3))
        (source / "locked").chmod(0)
        expected_failures = 2
    try:
        result = brushconv.convert_tree(source, target)
    finally:
        if (source / "locked").exists():
            (source / "locked").chmod(0o700)
        # Taken down from the top, each folder's one folder moved up in its
        # place: a path as long as the tree could not be removed.
        while (source / "d" / "d").exists():
            os.rename(source / "d" / "d", source / "below")
            os.rmdir(source / "d")
            os.rename(source / "below", source / "d")
    assert result.converted == [str(source / "a" / "one.brush"), str(source / "z.brush")]
    assert len(result.failed) == expected_failures, result.failed
    assert all(message in ("File name too long", "Permission denied") for _, message in result.failed)
    if expected_failures == 2:
        assert (str(source / "locked"), "Permission denied") in result.failed


@pytest.mark.parametrize("kind", [bytes, pathlib.Path, str])
def test_paths_of_every_kind_convert(kind, tmp_path):
    source, target = tmp_path / "source", tmp_path / "target"
    (source / "sub").mkdir(parents=True)
    for i in range(4):
        (source / f"p{i}.brush").write_bytes(random_brush(7, 3, i))
        (source / "sub" / f"q{i}.BRUSH").write_bytes(random_brush(3, 7, i))
    as_given = (lambda path: os.fsencode(path)) if kind is bytes else kind
    result = brushconv.convert_tree(as_given(source), as_given(target))
    assert len(result.converted) == 8 and result.ok, result
    assert all(isinstance(path, bytes if kind is bytes else str) for path in result.converted)
    assert (target / "sub" / "q1.png").read_bytes() == command_output(source / "sub" / "q1.BRUSH", "png")
    brushconv.convert(as_given(source / "p2.brush"), as_given(tmp_path / "elsewhere" / "x.pbm"))
    assert (tmp_path / "elsewhere" / "x.pbm").read_bytes() == command_output(source / "p2.brush", "pbm")
    # A source folder and a target folder of different types are one type.
    mixed = brushconv.convert_tree(os.fsencode(source), str(tmp_path / "mixed"))
    assert len(mixed.converted) == 8 and mixed.ok, mixed


def test_what_is_not_a_path_is_refused_before_anything_is_written(tmp_path):
    source = tmp_path / "a.brush"
    source.write_bytes(random_brush(4, 4, 1))
    for wrong in [(3, tmp_path / "x.png"), (source, 3.5), (source, None)]:
        with pytest.raises(TypeError):
            brushconv.convert(*wrong)
    with pytest.raises(TypeError):
        brushconv.convert_tree(tmp_path, 7)
    assert sorted(os.listdir(tmp_path)) == ["a.brush"]


def test_a_file_that_is_no_longer_regular_is_reported_not_read(tmp_path):
    # What a walk found and is a pipe or a device by the time it is opened.
    pipe = tmp_path / "swapped.brush"
    os.mkfifo(pipe)
    device = tmp_path / "device.brush"
    device.symlink_to("/dev/zero")
    batch = [(str(pipe), str(tmp_path / "swapped.png"), None), (str(device), str(tmp_path / "device.png"), None)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        outcome = pool.submit(brushconv.files._convert_batch, batch, True, False)
        try:
            converted, kept, failed = outcome.result(timeout=20)
        except concurrent.futures.TimeoutError:
            # Let the stuck open go, so that the test process can end.
            with open(pipe, "wb"):
                pass
            pytest.fail("a pipe put in a file's place held the conversion")
    assert (converted, kept) == ([], [])
    assert failed == [(str(pipe), "not a regular file"), (str(device), "not a regular file")]
    assert not (tmp_path / "swapped.png").exists() and not (tmp_path / "device.png").exists()


def test_names_in_messages_are_shown_as_the_command_shows_them(tmp_path):
    source, target = tmp_path / "source", tmp_path / "target"
    source.mkdir()
    name = "a\x1b]0;title\x07\nb"
    (source / (name + ".BRUSH")).write_bytes(random_brush(4, 4, 1))
    (source / (name + ".brush")).write_bytes(random_brush(4, 4, 2))
    result = brushconv.convert_tree(source, target)
    command = subprocess.run([os.environ["BRUSHCONV_COMMAND"], "--png", f"--output-dir={tmp_path / 'command'}",
                              str(source)], capture_output=True, check=False)
    said = command.stderr.decode()
    assert command.returncode == 1 and said.count("\n") == 1, said
    # brushconv: SOURCE: MESSAGE, with SOURCE and the target in MESSAGE escaped.
    message = said[:-1].split(".brush: ", 1)[1].replace(str(tmp_path / "command"), str(target))
    assert result.failed == [(str(source / (name + ".brush")), message)]
    assert "\\033]0;title\\a\\nb.png: already written" in message


# Each call copies a name it is given; with no memory left for the copy it
# must raise MemoryError, and the interpreter go on.
OUT_OF_MEMORY = """
import resource, sys
from brushconv import _brushconv
name = b"/" + b"n" * (256 << 20) + b".brush"
pages = int(open("/proc/self/statm").read().split()[0])
resource.setrlimit(resource.RLIMIT_AS, (pages * resource.getpagesize() + (64 << 20), resource.RLIM_INFINITY))
for call in (lambda: _brushconv.image_name(name, True), lambda: _brushconv.failure_words("clash", name),
             lambda: _brushconv.create(name, False)):
    try:
        call()
    except MemoryError:
        print("MemoryError")
"""


def test_running_out_of_memory_in_the_extension_raises_memory_error():
    child = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY], capture_output=True, text=True, check=False)
    assert (child.returncode, child.stdout) == (0, "MemoryError\n" * 3), child.stderr


# On a file system without links, unnamed files or a rename that never
# replaces (vfat, some network file systems), as tests/linkless_shim.cpp
# makes every folder: a tree's image is placed and reported converted, one
# that appears while its file converts is kept, and convert replaces.
WITHOUT_LINKS = """
import os, sys
import brushconv, brushconv.files as files
source, out, late = sys.argv[1:]
tree = brushconv.convert_tree(source, out)
print(tree.converted == [os.path.join(source, "a.brush")], tree.kept, tree.failed)
convert = files._convert_descriptors
def someone_else_writes_the_target(fd_in, fd_out, png):
    convert(fd_in, fd_out, png)
    with open(late, "wb") as image:
        image.write(b"someone else's")
files._convert_descriptors = someone_else_writes_the_target
print(files._convert_batch([(os.path.join(source, "a.brush"), late, None)], False, False))
files._convert_descriptors = convert
brushconv.convert(os.path.join(source, "a.brush"), late)
"""


@pytest.mark.skipif("BRUSHCONV_LINKLESS_SHIM" not in os.environ, reason="the shim is built on Linux only")
def test_without_links_images_are_placed_and_kept_as_elsewhere(tmp_path):
    source, out = tmp_path / "in", tmp_path / "out"
    source.mkdir()
    (source / "a.brush").write_bytes(random_brush(7, 3, 1))
    late = out / "late.pbm"
    child = subprocess.run([sys.executable, "-c", WITHOUT_LINKS, str(source), str(out), str(late)],
                           env=dict(os.environ, LD_PRELOAD=os.environ["BRUSHCONV_LINKLESS_SHIM"]),
                           capture_output=True, text=True, check=False)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["True [] []", f"([], [{str(source / 'a.brush')!r}], [])"]
    assert sorted(os.listdir(out)) == ["a.png", "late.pbm"]
    assert (out / "a.png").read_bytes() == command_output(source / "a.brush", "png")
    assert late.read_bytes() == command_output(source / "a.brush", "pbm")
