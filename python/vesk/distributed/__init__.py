"""Compression and decompression of files across a Dask cluster.

A VESK archive is a sequence of self-contained blocks, so the blocks of one
file can be made on different machines and concatenated in order. Here every
block is one Dask task; the client writes the blocks to the outputs in order as
they arrive, holding at most `window` of them in flight, over all the files of
a run at once. Each archive is byte for byte the one
`mvesk -LEVEL -bBLOCKSIZE FILE` writes.

Files are paths or fsspec URLs (http://, s3://, ...; globs too). Each task
reads its own byte range: from the file itself, which every worker must reach
under the same name (a shared file system, or any URL), or, with
send_data=True, from bytes the client reads and sends. Tasks are pure, so a
task whose worker dies is run again elsewhere and gives the same bytes.

An output is written under a temporary name beside it and renamed when
complete: a failed run leaves nothing under the final name.

    python3 -m vesk.distributed --scheduler ADDRESS -2 -b 64000000 FILE...
"""

import builtins
import contextlib
import glob
import os
import stat
import tempfile
import uuid
from typing import NamedTuple

import vesk
from vesk import _vesk

__all__ = ["compress_file", "decompress_file", "compress_files", "decompress_files",
           "plan_slices", "DEFAULT_BLOCK_SIZE"]

#: Bytes per block when none is given: large enough that a block's model
#: learns well, small enough that a file spreads over many workers.
DEFAULT_BLOCK_SIZE = 64_000_000

_MAX_BLOCK_SIZE = 2147483647
_POLL_SECONDS = 0.2  # how often the client looks for failed tasks while it waits


def plan_slices(size, block_size):
    """The (offset, length) of every block of a file of `size` bytes, as mvesk plans them.

    Blocks of block_size bytes and a shorter last one; block_size 0 makes one
    block; an empty file still gets one (empty) block.
    """
    slices = []
    pos = 0
    while True:
        rest = size - pos
        if block_size and rest > block_size:
            slices.append((pos, block_size))
            pos += block_size
        else:
            slices.append((pos, rest))
            return slices


def compress_file(client, path, out=None, level=2, block_size=DEFAULT_BLOCK_SIZE, name=None,
                  *, send_data=False, window=None, progress=None, storage_options=None):
    """Compresses the file at `path` on the cluster of `client`; returns the output's name.

    path and out are paths or fsspec URLs. out: the archive to write, path +
    ".vesk" by default. name: the name stored for the file (str or bytes), by
    default the path as given (for a URL, the path within its file system).
    level: one of vesk.levels; block_size 0 (one block) or up to 2147483647. send_data:
    the client reads the slices and sends them instead of the workers reading
    `path`. window: blocks submitted but not yet written, by default twice the
    cluster's threads. progress(written, total) is called after each block is
    written. storage_options: for fsspec's file systems.
    """
    _check_settings(level, block_size)
    job = _compression_job(client, path, out, level, block_size, name, send_data, storage_options)
    return _run(client, [job], window, _per_block(progress), None, False)[0]


def decompress_file(client, archive, out=None, *, send_data=False, max_memory=None,
                    window=None, progress=None, storage_options=None):
    """Decompresses an archive on the cluster of `client`; returns the output's name.

    Every block is decoded by its own task and every stored SHA-1 is checked;
    a damaged block fails the run with a vesk.Error naming the archive and
    the block. archive and out are paths or fsspec URLs; out: by default the
    archive's name without ".vesk", or with ".out" added. The stored names are
    not used (as with mvesk -d). max_memory: bytes a block's model may need
    (MemoryError beyond).
    """
    job = _decompression_job(client, archive, out, send_data, max_memory, storage_options)
    return _run(client, [job], window, _per_block(progress), None, False)[0]


def compress_files(client, paths, level=2, block_size=DEFAULT_BLOCK_SIZE, *, send_data=False,
                   window=None, progress=None, report=None, return_exceptions=False,
                   storage_options=None):
    """Compresses many files (paths, URLs or globs) at once; returns the outputs' names.

    The blocks of all files are spread over the cluster together; each file
    becomes FILE.vesk, the archive mvesk writes for it alone. progress(done,
    total) is called as blocks finish, with the input bytes of the finished
    blocks and of the whole run; report(file, written, blocks) after each
    block written. With return_exceptions, a file that fails gives its
    exception in the list and the others go on; without, the first failure
    ends the run (outputs completed before stay).
    """
    _check_settings(level, block_size)

    def plan(path):
        return _compression_job(client, path, None, level, block_size, None, send_data,
                                storage_options)
    return _run_many(client, paths, plan, window, progress, report, return_exceptions,
                     storage_options)


def decompress_files(client, archives, *, send_data=False, max_memory=None, window=None,
                     progress=None, report=None, return_exceptions=False,
                     storage_options=None):
    """Decompresses many archives (paths, URLs or globs) at once; as compress_files.

    progress counts the archives' bytes.
    """
    listings = {}  # the remote archives are listed on the cluster, all at once

    def plan(path):
        return _decompression_job(client, path, None, send_data, max_memory, storage_options,
                                  listings.get(path))
    if not send_data:
        for path in _expand(archives, storage_options):
            try:
                place = _place(path, storage_options)
            except Exception:
                continue  # planning the file reports it
            if not place.local:
                listings[path] = client.submit(_list, place, max_memory, pure=False)
    return _run_many(client, archives, plan, window, progress, report, return_exceptions,
                     storage_options)


# Planning: where each file lies, its blocks, its output.

class _Place(NamedTuple):
    """A file: fs None and a local path (str or bytes), or an fsspec file system and its path."""
    fs: object
    path: object
    shown: str     # the name in messages, as the caller gave it

    @property
    def local(self):
        return self.fs is None


def _is_url(name):
    return isinstance(name, str) and ("://" in name or "::" in name)


def _place(name, storage_options):
    """The _Place of a path or URL; a URL of the local file system becomes a path."""
    if not _is_url(name):
        name = os.fspath(name)
        return _Place(None, name, os.fsdecode(name))
    import fsspec.core
    from fsspec.implementations.local import LocalFileSystem

    fs, path = fsspec.core.url_to_fs(name, **(storage_options or {}))
    if isinstance(fs, LocalFileSystem):
        return _Place(None, path, name)
    return _Place(fs, path, name)


def _expand(names, storage_options):
    """Each name, or for a glob that names no file itself, its matches in order.

    A glob without matches stays as it is, so that its failure names it.
    """
    if isinstance(names, (str, bytes, os.PathLike)):
        names = [names]
    found = []
    for name in names:
        matches = []
        if not _is_url(name):
            plain = os.fspath(name)
            if not os.path.lexists(plain) and glob.has_magic(plain):
                matches = sorted(glob.glob(plain))
        elif "::" not in name:
            p = _place(name, storage_options)
            if glob.has_magic(p.path):
                protocol = name.split("://", 1)[0]
                matches = [m if "://" in m else f"{protocol}://{m}"
                           for m in sorted((p.fs.glob if not p.local else glob.glob)(p.path))]
        found.extend(matches or [name])
    return found


def _check_settings(level, block_size):
    if level not in vesk.levels:
        raise ValueError(f"level must be one of {', '.join(map(str, vesk.levels))}")
    if not 0 <= block_size <= _MAX_BLOCK_SIZE:
        raise ValueError(f"block_size must be 0 (one block) or 1..{_MAX_BLOCK_SIZE}")


class _Job:
    """One output of a run: the tasks that make its blocks, in order, and where they go.

    calls yields (key, function, args, bytes) per block, bytes being what the
    block accounts for in the progress (input or archive bytes).
    """

    def __init__(self, shown, out, given, calls, total, size, like):
        self.shown = shown
        self.out = out          # a _Place
        self.given = given      # the output's name as the caller gave or made it
        self.calls = calls
        self.total = total      # blocks
        self.size = size        # bytes, for progress
        self.like = like        # os.stat whose attributes a local output takes, or None
        self.written = 0
        self.failed = None      # the exception that ended it
        self.sink = None        # the open temporary output


def _compression_job(client, path, out, level, block_size, name, send_data, storage_options):
    _check_settings(level, block_size)
    src = _place(path, storage_options)
    if out is None:
        out = path + (b".vesk" if isinstance(path, bytes) else ".vesk") \
            if isinstance(path, (str, bytes)) else os.fspath(path) + ".vesk"
    dst = _place(out, storage_options)
    if name is None:
        name = src.path if not src.local else path
        name = os.fspath(name)
    size, like = _measure(src)
    _check_distinct(src, dst)
    slices = plan_slices(size, block_size)
    # Workers do not share the client's working directory, only the file system.
    seen_by_workers = src if not src.local else src._replace(path=os.path.abspath(src.path))
    token = uuid.uuid4().hex

    def calls():
        with _opened(src if send_data else None) as f:
            for i, (offset, length) in enumerate(slices, 1):
                data = None
                if f is not None:
                    data = f.read(length)
                    _check_length(src.shown, offset, length, len(data))
                    data = client.scatter(data, hash=False)
                yield (f"vesk-compress-{token}-{i}", _compress_slice,
                       (None if send_data else seen_by_workers, data, src.shown, i, offset,
                        length, level, name), length)

    return _Job(src.shown, dst, out, calls(), len(slices), size, like)


def _decompression_job(client, archive, out, send_data, max_memory, storage_options,
                       listing=None):
    src = _place(archive, storage_options)
    if out is None:
        out = _decompressed_name(archive if isinstance(archive, (str, bytes))
                                 else os.fspath(archive))
    dst = _place(out, storage_options)
    size, like = _measure(src)
    _check_distinct(src, dst)
    seen_by_workers = src if not src.local else src._replace(path=os.path.abspath(src.path))
    if send_data or src.local:
        blocks = _list(src, max_memory)
    else:
        # The archive is read where the blocks will be decoded, not by the client.
        if listing is None:
            listing = client.submit(_list, src, max_memory, pure=False)
        blocks = listing.result()
    token = uuid.uuid4().hex

    def calls():
        with _opened(src if send_data else None) as f:
            for i, (offset, length) in enumerate(blocks, 1):
                data = None if f is None else client.scatter(f.read(length), hash=False)
                yield (f"vesk-decompress-{token}-{i}", _decompress_block,
                       (None if send_data else seen_by_workers, data, src.shown, i, offset,
                        length, max_memory), length)

    return _Job(src.shown, dst, out, calls(), len(blocks), size, like)


def _measure(place):
    """(size, os.stat or None) of a file, which must be a regular one."""
    if place.local:
        info = os.stat(place.path)
        if not stat.S_ISREG(info.st_mode):
            raise ValueError(f"{place.shown}: not a regular file")
        return info.st_size, info
    info = place.fs.info(place.path)
    if info.get("type", "file") != "file" or info.get("size") is None:
        raise ValueError(f"{place.shown}: not a file of known size")
    return int(info["size"]), None


def _list(place, max_memory):
    """The (offset, length) of every block of the archive; runs on the client or a worker."""
    try:
        with _opened(place) as f:
            blocks = vesk.list_blocks(f, max_memory)
    except (vesk.Error, MemoryError) as e:
        raise type(e)(f"{place.shown}: {e}") from None
    if not blocks:
        raise vesk.Error(f"{place.shown}: no archive found")
    return [(b.offset, b.length) for b in blocks]


# What the tasks run on the workers.

def _compress_slice(path, data, shown, index, offset, length, level, name):
    if data is None:
        data = _read_slice(path, offset, length)
    _check_length(shown, offset, length, len(data))
    try:
        return vesk.compress_block(data, level, name if offset == 0 else None, offset)
    except (vesk.Error, MemoryError) as e:
        raise type(e)(f"{shown}: block {index}: {e}") from None


def _decompress_block(path, data, shown, index, offset, length, max_memory):
    if data is None:
        data = _read_slice(path, offset, length)
    if len(data) != length:
        raise vesk.Error(f"{shown}: block {index}: the archive is shorter than when it was listed")
    try:
        return _vesk.decompress(data, max_memory, index)
    except (vesk.Error, MemoryError) as e:
        raise type(e)(f"{shown}: {e}") from None


def _read_slice(place, offset, length):
    if place.local:
        with builtins.open(place.path, "rb") as f:
            f.seek(offset)
            return f.read(length)
    return place.fs.cat_file(place.path, start=offset, end=offset + length)


def _check_length(shown, offset, length, got):
    if got != length:
        raise OSError(f"{shown}: {offset + got} bytes where {offset + length} were planned: "
                      "the file changed while it was compressed")


# The client's side: submit, collect, write in order.

def _opened(place):
    """The file opened for reading, or None when place is None."""
    if place is None:
        return contextlib.nullcontext()
    if place.local:
        return builtins.open(place.path, "rb")
    return place.fs.open(place.path, "rb", block_size=1 << 20)


def _per_block(progress):
    """A report(file, written, blocks) that calls progress(written, blocks)."""
    if progress is None:
        return None
    return lambda shown, written, total: progress(written, total)


def _run_many(client, names, plan, window, progress, report, return_exceptions, storage_options):
    results = []
    jobs = []
    for name in _expand(names, storage_options):
        try:
            jobs.append(plan(name))
            results.append(None)
        except Exception as e:
            if not return_exceptions:
                raise
            results.append(e)
    done = iter(_run(client, jobs, window, report, progress, return_exceptions))
    return [r if r is not None else next(done) for r in results]


def _run(client, jobs, window, report, progress, return_exceptions):
    """Runs the jobs' calls as tasks and writes each job's results to its output in order.

    Returns each job's output name (or, with return_exceptions, the exception
    that ended it). A complete local output takes over the permission bits and
    times of its input (the os.stat in job.like) before it is renamed into
    place, as mvesk's do.

    At most `window` tasks are submitted and not yet written, over all jobs,
    in the jobs' order. A finished task's result stays on its worker until it
    is the next to be written, so the client holds one block at a time; a
    result lost with its worker is computed again, and the wait for it simply
    goes on. A task that fails ends its job (without return_exceptions, the
    run): its other tasks are cancelled and its temporary output removed.
    """
    from dask.distributed import TimeoutError

    if window is None:
        window = max(2, 2 * sum(client.nthreads().values()))
    if window < 1:
        raise ValueError("window must be at least 1")
    total_bytes = sum(j.size for j in jobs)
    pending = []      # (job, future, bytes) submitted and not yet written, in order
    finished = set()  # keys of pending tasks already counted as done
    done_bytes = 0
    shown_bytes = -1
    calls = ((job, call) for job in jobs for call in _guarded(job))

    def fail(job, error):
        job.failed = error
        for j, future, _ in pending:
            if j is job:
                future.cancel()
        pending[:] = [p for p in pending if p[0] is not job]
        _discard(job)
        if not return_exceptions:
            raise error

    try:
        while True:
            while len(pending) < window:
                item = next(calls, None)
                if item is None:
                    break
                job, call = item
                if isinstance(call, BaseException):
                    fail(job, call)
                    continue
                key, fn, args, nbytes = call
                pending.append((job, client.submit(fn, *args, key=key, pure=False), nbytes))
            if progress is not None:
                for _, future, nbytes in pending:
                    if future.key not in finished and future.status == "finished":
                        finished.add(future.key)
                        done_bytes += nbytes
                if done_bytes != shown_bytes:
                    shown_bytes = done_bytes
                    progress(done_bytes, total_bytes)
            if not pending:
                break
            job, head, nbytes = pending[0]
            try:
                block = head.result(timeout=_POLL_SECONDS)
            except TimeoutError:
                # Meanwhile a later block may have failed: fail now, not
                # when its turn comes.
                for j, future, _ in list(pending):
                    if future.status == "error" and j.failed is None:
                        fail(j, future.exception())
                continue
            except Exception as e:
                fail(job, e)
                continue
            if job.sink is None:
                job.sink = _Sink(job.out)
            job.sink.f.write(block)
            pending.pop(0)
            head.release()
            if head.key not in finished:
                finished.add(head.key)
                done_bytes += nbytes
            finished.discard(head.key)
            job.written += 1
            if report is not None:
                report(job.shown, job.written, job.total)
            if job.written == job.total:
                job.sink.commit(job.like)
                job.sink = None
    except BaseException:
        for _, future, _ in pending:
            future.cancel()
        for job in jobs:
            _discard(job)
        raise
    if progress is not None and done_bytes != shown_bytes:
        progress(done_bytes, total_bytes)
    return [job.failed if job.failed is not None else job.given for job in jobs]


def _guarded(job):
    """The job's calls; an exception while making one (reading the input) ends the job."""
    try:
        for call in job.calls:
            if job.failed is not None:
                return
            yield call
    except Exception as e:
        yield e


def _discard(job):
    if job.sink is not None:
        job.sink.discard()
        job.sink = None


class _Sink:
    """An output in the making: a temporary file beside it, renamed when complete."""

    def __init__(self, out):
        self.out = out
        if out.local:
            directory = os.path.dirname(os.path.abspath(out.path))
            fd, self.temp = tempfile.mkstemp(dir=directory, prefix=".vesk-", suffix=".part")
            self.f = os.fdopen(fd, "wb")
        else:
            parent, _, base = out.path.rpartition("/")
            self.temp = f"{parent}/.vesk-{uuid.uuid4().hex}-{base}.part"
            self.f = out.fs.open(self.temp, "wb")

    def commit(self, like):
        if self.out.local:
            with self.f:
                self.f.flush()  # a later write would date the file again
                if like is not None:
                    _take_over_attributes(self.f.fileno(), like)
                os.fsync(self.f.fileno())  # complete on disk before it takes the name
            os.replace(self.temp, self.out.path)
        else:
            self.f.close()
            self.out.fs.mv(self.temp, self.out.path)

    def discard(self):
        try:
            self.f.close()
        except Exception:
            pass
        try:
            if self.out.local:
                os.unlink(self.temp)
            else:
                self.out.fs.rm(self.temp)
        except (OSError, NotImplementedError):
            pass


def _check_distinct(source, out):
    if source.local != out.local:
        return
    if source.local:
        if os.path.exists(out.path) and os.path.samefile(source.path, out.path):
            raise ValueError(f"{out.shown}: the output would replace the input")
    elif source.fs == out.fs and source.path == out.path:
        raise ValueError(f"{out.shown}: the output would replace the input")


def _take_over_attributes(fd, like):
    """Gives the open file `fd` the permission bits and times of `like`.

    The group is carried over where the system allows; where it stays
    different, the group bits are cut down to the others' bits, so that
    nobody gains access the input did not give. Set-id and sticky bits are
    never copied.
    """
    mode = stat.S_IMODE(like.st_mode) & 0o777
    try:
        os.fchown(fd, -1, like.st_gid)
    except OSError:
        pass
    if os.fstat(fd).st_gid != like.st_gid:
        mode = (mode & ~0o070) | ((mode & 0o007) << 3)
    os.fchmod(fd, mode)
    os.utime(fd, ns=(like.st_atime_ns, like.st_mtime_ns))


def _decompressed_name(archive):
    suffix = b".vesk" if isinstance(archive, bytes) else ".vesk"
    if len(archive) > len(suffix) and archive.endswith(suffix):
        return archive[:-len(suffix)]
    return archive + (b".out" if isinstance(archive, bytes) else ".out")
