"""Brush files to PNG or PBM files: one with convert(), a folder tree with
convert_tree(), in this process on threads or across a Dask cluster.

Each file is converted by the command's own writers, so the bytes are the
command's; each output is whole or absent. The rules for a tree are the
command's batch mode's: every file below the folder whose name ends in
.brush in any case (symbolic links to folders are not followed), its
output at the same place below the target folder with .png or .pbm for
the last .brush, an output already there kept unless force, two files with
one output name refused after the first, and every failure reported with
the command's message while the rest goes on.
"""

import concurrent.futures
import errno
import itertools
import os
import stat
import threading

from ._brushconv import BrushError
from ._brushconv import convert as _convert_descriptors

__all__ = ["TreeResult", "convert", "convert_tree"]

_SUFFIX = ".brush"

# Files a task converts, on a thread here or on a Dask worker: enough to
# make the cost of a task small beside its work, few enough that a tree of
# a million files is some thousands of tasks, and that a lost worker's
# tasks are quickly done again.
FILES_PER_TASK = 256
# Files a thread here takes at a time: a thread's batch costs next to
# nothing, and smaller ones keep progress reports coming on large files.
FILES_PER_BATCH = 16

# Where the system can make a file with no name, then give it one once it is
# whole (Linux, through /proc): a run killed part way leaves nothing behind.
_ANONYMOUS = getattr(os, "O_TMPFILE", 0) if os.path.isdir("/proc/self/fd") else 0


class TreeResult:
    """What convert_tree did: converted and kept are lists of the source
    files, failed a list of (source file, the command's message). Each is
    in the order of the files' names."""

    def __init__(self, converted=(), kept=(), failed=()):
        self.converted = sorted(converted)
        self.kept = sorted(kept)
        self.failed = sorted(failed)

    @property
    def ok(self):
        """Whether every file was converted or kept, as the command's status
        0 says."""
        return not self.failed

    def __repr__(self):
        return (f"<TreeResult: {len(self.converted)} converted, {len(self.kept)} kept, "
                f"{len(self.failed)} failed>")


def _format_of(target):
    name = os.fsdecode(target).lower()
    if name.endswith(".png"):
        return True
    if name.endswith(".pbm"):
        return False
    raise ValueError(f"the target's name ends in neither .png nor .pbm: {os.fsdecode(target)!r}")


class _OutputError(Exception):
    """An OSError of the output's side, reported by the output's name, as
    the command reports a failure to make or place its output; with the
    folder's name too when the folder is the cause (it cannot be made, or
    no file can be made in it)."""

    def __init__(self, target, error, in_folder=False):
        super().__init__(target, error)
        self.target = target
        self.error = error
        # Whether the output's folder is the cause (it cannot be made or
        # written in), which the command names.
        self.in_folder = in_folder

    def as_oserror(self):
        return OSError(self.error.errno, self.error.strerror, self.target)


def _open_source(source):
    fd = os.open(source, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0))
    # A folder opens on some systems and fails only when read; the command
    # refuses it as it opens it.
    if stat.S_ISDIR(os.fstat(fd).st_mode):
        os.close(fd)
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), source)
    return fd


def _temporary_name(folder, attempt):
    return os.path.join(folder, f".brushconv-{os.getpid()}-{threading.get_ident()}-{attempt}.tmp")


def _take_over(fd, old):
    """Gives the new file what it can of the replaced one's owner, group
    and permission bits, as the command does; where the group cannot be
    kept, its bits are not given."""
    if not hasattr(os, "fchown"):
        return  # Windows: no owner or permission bits to keep
    now = os.fstat(fd)
    if (now.st_uid, now.st_gid) != (old.st_uid, old.st_gid):
        try:
            os.fchown(fd, old.st_uid, old.st_gid)
        except OSError:
            try:
                os.fchown(fd, -1, old.st_gid)
            except OSError:
                pass
        now = os.fstat(fd)
    mode = old.st_mode & 0o777
    if now.st_gid != old.st_gid:
        mode &= ~0o070
    try:
        os.fchmod(fd, mode)
    except OSError:
        pass  # the new file stays private


def _open_output(folder, replaced=None):
    """A file to write the image to in folder: (descriptor, its name, or
    None while it has none). Where it is to replace the file replaced (an
    os.stat_result), it is private from the start, then takes that file's
    owner and permissions, so that a private image never becomes readable
    by others on being made again."""
    flags = os.O_WRONLY | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0)
    mode = 0o600 if replaced is not None else 0o666
    opened = None
    if _ANONYMOUS:
        try:
            opened = os.open(folder, flags | _ANONYMOUS, mode), None
        except OSError as error:
            # A file system or kernel without nameless files.
            if error.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
                raise
    attempts = itertools.count(1)
    while opened is None:
        name = _temporary_name(folder, next(attempts))
        try:
            opened = os.open(name, flags | os.O_CREAT | os.O_EXCL, mode), name
        except FileExistsError:
            continue
    if replaced is not None:
        _take_over(opened[0], replaced)
    return opened


def _name_anonymous(fd, name):
    # linkat() following /proc's link to the open file; os.link calls it
    # only when given a folder descriptor.
    descriptors = os.open("/proc/self/fd", os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | os.O_CLOEXEC)
    try:
        os.link(str(fd), name, src_dir_fd=descriptors, follow_symlinks=True)
    finally:
        os.close(descriptors)


def _place(fd, temporary, target, replace):
    """Gives the whole image its name. Without replace an output that has
    appeared meanwhile is kept: returns False."""
    folder = os.path.dirname(target) or os.curdir
    if temporary is None:
        if not replace:
            try:
                _name_anonymous(fd, target)
            except FileExistsError:
                return False
            return True
        for attempt in itertools.count(1):
            temporary = _temporary_name(folder, attempt)
            try:
                _name_anonymous(fd, temporary)
                break
            except FileExistsError:
                continue
    try:
        if replace:
            os.replace(temporary, target)
            temporary = None
            return True
        try:
            os.link(temporary, target)
        except FileExistsError:
            return False
        except OSError:
            # A file system without links: the name is checked, then taken.
            if os.path.lexists(target):
                return False
            os.replace(temporary, target)
            temporary = None
        return True
    finally:
        if temporary is not None:
            os.unlink(temporary)


def _convert_file(source, target, png, replace):
    """Converts source to target, whole or not at all. Returns False when
    target appeared meanwhile and was kept. Raises BrushError, OSError
    (the input's, or the command's read or write error), or _OutputError."""
    fd_in = _open_source(source)
    try:
        folder = os.path.dirname(target) or os.curdir
        try:
            try:
                os.makedirs(folder, exist_ok=True)
            except FileExistsError:
                # Something other than a folder in the way, which making the
                # file in it reports as the command does.
                pass
            replaced = None
            if replace:
                try:
                    replaced = os.stat(target)
                except OSError:
                    pass
                else:
                    if not stat.S_ISREG(replaced.st_mode):
                        replaced = None
            fd_out, temporary = _open_output(folder, replaced)
        except OSError as error:
            raise _OutputError(target, error, in_folder=True) from None
        try:
            _convert_descriptors(fd_in, fd_out, png)
            placing, temporary = temporary, None
            try:
                # Renamed or removed by _place, whatever happens.
                return _place(fd_out, placing, target, replace)
            except OSError as error:
                raise _OutputError(target, error) from None
        finally:
            os.close(fd_out)
            if temporary is not None:
                try:
                    os.unlink(temporary)
                except FileNotFoundError:
                    pass
    finally:
        os.close(fd_in)


def convert(source, target):
    """Converts the brush file source to target: a PNG if target's name
    ends in .png, a PBM if in .pbm (in any case), with exactly the bytes
    the command writes with -o target. target appears only once complete,
    and a file already there is replaced only then.

    Raises ValueError for any other name, BrushError with the command's
    message (and source as filename) for a file the command refuses, and
    OSError for a file that cannot be read or written.
    """
    source = os.fspath(source)
    target = os.fspath(target)
    png = _format_of(target)
    try:
        _convert_file(source, target, png, replace=True)
    except BrushError as error:
        error.filename = source
        raise
    except _OutputError as error:
        raise error.as_oserror() from None


def _message(error, source):
    if isinstance(error, _OutputError):
        if error.in_folder:
            folder = os.fsdecode(os.path.dirname(error.target)) or "."
            return f"{os.fsdecode(error.target)}: cannot write in the folder '{folder}': {error.error.strerror}"
        return f"{os.fsdecode(error.target)}: {error.error.strerror}"
    if isinstance(error, OSError):
        # The reader's or writer's report, or why source cannot be opened.
        return error.strerror or str(error)
    return str(error)


def _convert_batch(batch, png, force):
    """Converts a batch of (source, target, clash) and returns (converted,
    kept, failed). Runs on a thread here or as a task on a Dask worker."""
    converted, kept, failed = [], [], []
    for source, target, clash in batch:
        if clash:
            failed.append((source, f"{os.fsdecode(target)}: already written from another file in this run"))
            continue
        if not force and os.path.lexists(target):
            kept.append(source)
            continue
        try:
            placed = _convert_file(source, target, png, replace=force)
        except (BrushError, OSError, _OutputError) as error:
            failed.append((source, _message(error, source)))
            continue
        (converted if placed else kept).append(source)
    return converted, kept, failed


def _output_name(name, png):
    return name[:-len(_SUFFIX)] + (".png" if png else ".pbm")


def _is_brush_name(name):
    return name[-len(_SUFFIX):].lower() == _SUFFIX


def _walk(source_folder, target_folder, png):
    """Yields (source, target, clash) for every brush file below
    source_folder, one folder at a time and in the order of names: the
    memory it takes is one folder's names, whatever the tree's size. Two
    files of one folder whose outputs share a name (a.brush, a.BRUSH): the
    first in that order is converted, the others are clashes."""
    pending = [(source_folder, target_folder)]
    while pending:
        folder, target = pending.pop()
        with os.scandir(folder) as entries:
            entries = sorted(entries, key=lambda entry: os.fsencode(entry.name))
        folders = []
        taken = set()
        for entry in entries:
            if entry.is_dir(follow_symlinks=False):
                folders.append((entry.path, os.path.join(target, entry.name)))
            elif _is_brush_name(entry.name) and (entry.is_file() or not os.path.exists(entry.path)):
                # A file, a link to one, or a link to nothing, which fails
                # as the command fails to open it.
                output = _output_name(entry.name, png)
                yield entry.path, os.path.join(target, output), output in taken
                taken.add(output)
        # Depth first, in the order of names.
        pending.extend(reversed(folders))


def _batches(files, size):
    batch = []
    for item in files:
        batch.append(item)
        if len(batch) == size:
            yield batch
            batch = []
    if batch:
        yield batch


def convert_tree(source_folder, target_folder, *, png=True, force=False, client=None, progress=None):
    """Converts every brush file below source_folder to a PNG (or, with
    png=False, a PBM) at the same place below target_folder, and returns a
    TreeResult.

    A file is taken when its name ends in .brush in any case; symbolic
    links to folders are not followed. Its output's name has .png or .pbm
    in place of that .brush, and folders are made as needed. Each output
    is whole or absent. An output already there is kept, unread and
    untouched, unless force. Two files of one folder with one output name
    (a.brush and a.BRUSH): the first by name is converted and the other
    fails, never written over it. A file that fails is in the result's
    failed list with the command's message for it, and the others go on.

    Without client the files are converted in this process, as many at
    once as there are processors. With client, a dask.distributed Client,
    they are converted on its workers, FILES_PER_TASK files a task; every
    worker must see source_folder and target_folder at the same paths (a
    shared file system) and have brushconv installed. A task whose worker
    is lost is done again by another; what it had written is whole, and
    kept.

    progress, when given, is called after each batch of files with the
    files done so far (converted, kept or failed) and the files found so
    far.
    """
    source_folder = os.fspath(source_folder)
    target_folder = os.fspath(target_folder)
    if not os.path.isdir(source_folder):
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), source_folder)
    converted, kept, failed = [], [], []
    found = 0
    done = 0

    def files():
        nonlocal found
        for item in _walk(source_folder, target_folder, png):
            found += 1
            yield item

    def take(outcome, size):
        nonlocal done
        converted.extend(outcome[0])
        kept.extend(outcome[1])
        failed.extend(outcome[2])
        done += size
        if progress is not None:
            progress(done, found)

    if client is None:
        _run_on_threads(_batches(files(), FILES_PER_BATCH), png, force, take)
    else:
        _run_on_dask(client, _batches(files(), FILES_PER_TASK), png, force, take)
    return TreeResult(converted, kept, failed)


def _run_on_threads(batches, png, force, take):
    threads = os.cpu_count() or 1
    if hasattr(os, "sched_getaffinity"):
        threads = len(os.sched_getaffinity(0)) or threads
    # A few batches ahead of the threads, no more: the walk goes on only as
    # the conversions do.
    window = 2 * threads
    with concurrent.futures.ThreadPoolExecutor(max_workers=threads) as pool:
        running = {}
        for batch in batches:
            running[pool.submit(_convert_batch, batch, png, force)] = len(batch)
            if len(running) >= window:
                finished, _ = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
                for future in finished:
                    take(future.result(), running.pop(future))
        for future in concurrent.futures.as_completed(running):
            take(future.result(), running[future])


def _run_on_dask(client, batches, png, force, take):
    from distributed import as_completed

    threads = sum(client.nthreads().values()) or 1
    window = 2 * threads
    sizes = {}
    pending = as_completed()
    for batch in itertools.islice(batches, window):
        future = client.submit(_convert_batch, batch, png, force, pure=False)
        sizes[future.key] = len(batch)
        pending.add(future)
    for future in pending:
        take(future.result(), sizes.pop(future.key))
        future.release()
        for batch in itertools.islice(batches, 1):
            following = client.submit(_convert_batch, batch, png, force, pure=False)
            sizes[following.key] = len(batch)
            pending.add(following)
