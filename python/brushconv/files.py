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

from . import _brushconv
from ._brushconv import BrushError
from ._brushconv import convert as _convert_descriptors

__all__ = ["TreeResult", "convert", "convert_tree"]

# Files a task converts, on a thread here or on a Dask worker: enough to
# make the cost of a task small beside its work, few enough that a tree of
# a million files is some thousands of tasks, and that a lost worker's
# tasks are quickly done again.
FILES_PER_TASK = 256
# Files a thread here takes at a time: a thread's batch costs next to
# nothing, and smaller ones keep progress reports coming on large files.
FILES_PER_BATCH = 16


class TreeResult:
    """What convert_tree did: converted and kept are lists of the source
    files, failed a list of (source file or folder, the command's message).
    Each is in the order of the files' names, and each path of the type the
    source folder was given as (str or bytes).

    It holds every path it lists, so it grows with the tree (a path's
    length and about 60 bytes more a file: 100 bytes for a path of 43
    characters); the walk and the conversions do not."""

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
    png = _brushconv.format_of(os.fsencode(target))
    if png is not None:
        return png
    raise ValueError(f"the target's name ends in neither .png nor .pbm: {os.fsdecode(target)!r}")


class _OutputError(Exception):
    """An OSError of the output's side, with the command's words for it:
    the pending file could not be made (its folder is at fault) or put in
    place."""

    def __init__(self, error, words):
        super().__init__(error, words)
        self.error = error
        self.words = words


def _convert_file(source, target, png, replace, found=False):
    """Converts source to target (both bytes), whole or not at all. Returns
    False when target appeared meanwhile and was kept. Raises BrushError,
    OSError (the input's, or the command's read or write error), or
    _OutputError."""
    fd_in = _brushconv.open_input(source, found)
    try:
        try:
            fd_out, temporary = _brushconv.create(target, replace)
        except OSError as error:
            raise _OutputError(error, _brushconv.failure_words("folder", target, error.errno)) from None
        try:
            _convert_descriptors(fd_in, fd_out, png)
        except BaseException:
            _brushconv.abandon(fd_out, temporary)
            raise
        try:
            return _brushconv.commit(fd_out, temporary, target, replace)
        except OSError as error:
            raise _OutputError(error, _brushconv.failure_words("output", target, error.errno)) from None
    finally:
        os.close(fd_in)


def convert(source, target):
    """Converts the brush file source to target: a PNG if target's name
    ends in .png, a PBM if in .pbm (in any case), with exactly the bytes
    the command writes with -o target. target appears only once complete,
    and a file already there is replaced only then. Either may be a str,
    bytes or an os.PathLike.

    Raises TypeError for anything else (before anything is written),
    ValueError for another name, BrushError with the command's message
    (and source as filename) for a file the command refuses, and OSError
    for a file that cannot be read or written.
    """
    source = os.fspath(source)
    target = os.fspath(target)
    png = _format_of(target)
    try:
        _convert_file(os.fsencode(source), os.fsencode(target), png, replace=True)
    except BrushError as error:
        error.filename = source
        raise
    except _OutputError as error:
        raise OSError(error.error.errno, error.error.strerror, target) from None


def _message(error):
    if isinstance(error, _OutputError):
        return error.words
    if isinstance(error, OSError):
        # The reader's or writer's report, or why source cannot be opened.
        return error.strerror or str(error)
    return str(error)


def _convert_batch(batch, png, force):
    """Converts a batch of (source, target, failure) and returns (converted,
    kept, failed). Runs on a thread here or as a task on a Dask worker. A
    failure already known (a clash, a folder that cannot be read) is only
    reported."""
    converted, kept, failed = [], [], []
    for source, target, failure in batch:
        if failure is not None:
            failed.append((source, failure))
            continue
        if not force and os.path.lexists(target):
            kept.append(source)
            continue
        try:
            placed = _convert_file(os.fsencode(source), os.fsencode(target), png, replace=force, found=True)
        except (BrushError, OSError, _OutputError) as error:
            failed.append((source, _message(error)))
            continue
        (converted if placed else kept).append(source)
    return converted, kept, failed


def _output_name(name, png):
    image = _brushconv.image_name(os.fsencode(name), png)
    return image if isinstance(name, bytes) else os.fsdecode(image)


def _is_brush_name(name):
    return _brushconv.is_brush_name(os.fsencode(name))


def _walk(source_folder, target_folder, png):
    """Yields (source, target, failure) for every brush file below
    source_folder, one folder at a time and in the order of names: the
    memory it takes is one folder's names, whatever the tree's size. Two
    files of one folder whose outputs share a name (a.brush, a.BRUSH): the
    first in that order is converted, the others are clashes. A folder that
    cannot be read is one failure, and the walk goes on."""
    pending = [(source_folder, target_folder)]
    while pending:
        folder, target = pending.pop()
        try:
            with os.scandir(folder) as listing:
                entries = sorted(listing, key=lambda entry: os.fsencode(entry.name))
        except OSError as error:
            yield folder, None, error.strerror or os.strerror(error.errno or errno.EIO)
            continue
        folders = []
        taken = set()
        for entry in entries:
            try:
                if entry.is_dir(follow_symlinks=False):
                    folders.append((entry.path, os.path.join(target, entry.name)))
                    continue
                # A file, a link to one, or a link to nothing, which fails
                # as the command fails to open it.
                taken_as_file = entry.is_file() or not os.path.exists(entry.path)
            except OSError as error:
                yield entry.path, None, error.strerror or os.strerror(error.errno or errno.EIO)
                continue
            if _is_brush_name(entry.name) and taken_as_file:
                output = _output_name(entry.name, png)
                path = os.path.join(target, output)
                clash = _brushconv.failure_words("clash", os.fsencode(path)) if output in taken else None
                yield entry.path, path, clash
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
    fails, never written over it. A file that fails, or a folder that
    cannot be read, is in the result's failed list with the command's
    message for it, and the others go on. The folders may be str, bytes
    or os.PathLike; the result's paths are of the source folder's type.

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
    # One type of path throughout, the source folder's, as the result lists.
    target_folder = os.fsencode(target_folder) if isinstance(source_folder, bytes) else os.fsdecode(target_folder)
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
