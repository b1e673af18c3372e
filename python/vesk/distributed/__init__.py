"""Compression and decompression of one file across a Dask cluster.

A VESK archive is a sequence of self-contained blocks, so the blocks of one
file can be made on different machines and concatenated in order. Here every
block is one Dask task; the client writes the blocks to the output in order as
they arrive, holding at most `window` of them in flight. The archive is
byte for byte the one `mvesk -LEVEL -bBLOCKSIZE FILE` writes.

Each task reads its own slice: from the path itself, which every worker must
see under the same name (a shared file system), or, with send_data=True, from
bytes the client reads and sends. Tasks are pure, so a task whose worker dies
is run again elsewhere and gives the same bytes.

The output is written under a temporary name beside it and renamed when
complete: a failed run leaves nothing under the final name.

    python3 -m vesk.distributed --scheduler ADDRESS -2 -b 64000000 FILE
"""

import builtins
import contextlib
import os
import stat
import tempfile
import uuid

import vesk
from vesk import _vesk

__all__ = ["compress_file", "decompress_file", "plan_slices", "DEFAULT_BLOCK_SIZE"]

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
                  *, send_data=False, window=None, progress=None):
    """Compresses the file at `path` on the cluster of `client`; returns the output's path.

    out: the archive to write, path + ".vesk" by default. name: the name stored
    for the file (str or bytes), by default the path as given. level 1, 2 or 3;
    block_size 0 (one block) or up to 2147483647. send_data: the client reads
    the slices and sends them instead of the workers reading `path`. window:
    blocks submitted but not yet written, by default twice the cluster's
    threads. progress(written, total) is called after each block is written.
    """
    path = os.fspath(path)
    if level not in (1, 2, 3):
        raise ValueError("level must be 1, 2 or 3")
    if not 0 <= block_size <= _MAX_BLOCK_SIZE:
        raise ValueError(f"block_size must be 0 (one block) or 1..{_MAX_BLOCK_SIZE}")
    if out is None:
        out = path + (b".vesk" if isinstance(path, bytes) else ".vesk")
    if name is None:
        name = path
    info = os.stat(path)
    if not stat.S_ISREG(info.st_mode):
        raise ValueError(f"{os.fsdecode(path)}: not a regular file")
    _check_distinct(path, out)
    slices = plan_slices(info.st_size, block_size)
    shown = os.fsdecode(path)
    # Workers do not share the client's working directory, only the file system.
    seen_by_workers = os.path.abspath(path)
    token = uuid.uuid4().hex

    def calls():
        with _opened(path if send_data else None) as f:
            for i, (offset, length) in enumerate(slices, 1):
                data = None
                if f is not None:
                    data = f.read(length)
                    _check_length(shown, offset, length, len(data))
                    data = client.scatter(data, hash=False)
                yield (f"vesk-compress-{token}-{i}", _compress_slice,
                       (None if send_data else seen_by_workers, data, shown, i, offset, length,
                        level, name))

    _run_in_order(client, calls(), len(slices), out, window, progress, info)
    return out


def decompress_file(client, archive, out=None, *, send_data=False, max_memory=None,
                    window=None, progress=None):
    """Decompresses an archive on the cluster of `client`; returns the output's path.

    Every block is decoded by its own task and every stored SHA-1 is checked;
    a damaged block fails the run with a vesk.Error naming the archive and
    the block. out: by default the archive's name without ".vesk", or with
    ".out" added. The stored names are not used (as with mvesk -d).
    max_memory: bytes a block's model may need (MemoryError beyond).
    """
    archive = os.fspath(archive)
    if out is None:
        out = _decompressed_name(archive)
    shown = os.fsdecode(archive)
    seen_by_workers = os.path.abspath(archive)
    info = os.stat(archive)
    _check_distinct(archive, out)
    try:
        blocks = vesk.list_blocks(archive, max_memory)
    except (vesk.Error, MemoryError) as e:
        raise type(e)(f"{shown}: {e}") from None
    if not blocks:
        raise vesk.Error(f"{shown}: no archive found")
    token = uuid.uuid4().hex

    def calls():
        with _opened(archive if send_data else None) as f:
            for i, b in enumerate(blocks, 1):
                data = None if f is None else client.scatter(f.read(b.length), hash=False)
                yield (f"vesk-decompress-{token}-{i}", _decompress_block,
                       (None if send_data else seen_by_workers, data, shown, i, b.offset,
                        b.length, max_memory))

    _run_in_order(client, calls(), len(blocks), out, window, progress, info)
    return out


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


def _read_slice(path, offset, length):
    with builtins.open(path, "rb") as f:
        f.seek(offset)
        return f.read(length)


def _check_length(shown, offset, length, got):
    if got != length:
        raise OSError(f"{shown}: {offset + got} bytes where {offset + length} were planned: "
                      "the file changed while it was compressed")


# The client's side: submit, collect, write in order.

def _opened(path):
    """The file at path opened for reading, or None when path is None."""
    return builtins.open(path, "rb") if path is not None else contextlib.nullcontext()


def _run_in_order(client, calls, total, out, window, progress, like):
    """Runs the calls as tasks and writes their results to `out` in order.

    The complete output takes over the permission bits and times of `like`
    (the input's os.stat) before it is renamed into place, as mvesk's do.

    At most `window` tasks are submitted and not yet written. A finished
    task's result stays on its worker until it is the next to be written, so
    the client holds one block at a time; a result lost with its worker is
    computed again, and the wait for it simply goes on. The first task that
    fails ends the run.
    """
    from dask.distributed import TimeoutError

    if window is None:
        window = max(2, 2 * sum(client.nthreads().values()))
    if window < 1:
        raise ValueError("window must be at least 1")
    out = os.fspath(out)
    directory = os.path.dirname(os.path.abspath(out))
    fd, temp = tempfile.mkstemp(dir=directory, prefix=".vesk-", suffix=".part")
    pending = {}  # index -> future, submitted and not yet written
    calls = iter(calls)
    submitted = written = 0
    try:
        with os.fdopen(fd, "wb") as f:
            while True:
                while submitted - written < window:
                    call = next(calls, None)
                    if call is None:
                        break
                    key, fn, args = call
                    pending[submitted] = client.submit(fn, *args, key=key, pure=False)
                    submitted += 1
                if written == submitted:
                    break
                head = pending[written]
                try:
                    block = head.result(timeout=_POLL_SECONDS)
                except TimeoutError:
                    # Meanwhile a later block may have failed: fail now, not
                    # when its turn comes.
                    for future in pending.values():
                        if future.status == "error":
                            future.result()
                    continue
                f.write(block)
                del pending[written]
                head.release()
                written += 1
                if progress is not None:
                    progress(written, total)
            if written != total:
                raise RuntimeError(f"{written} of {total} blocks were made")
            f.flush()  # a later write would date the file again
            _take_over_attributes(f.fileno(), like)
            os.fsync(f.fileno())  # complete on disk before it takes the name
        os.replace(temp, out)
    except BaseException:
        for future in pending.values():
            future.cancel()
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


def _check_distinct(source, out):
    if os.path.exists(out) and os.path.samefile(source, out):
        raise ValueError(f"{os.fsdecode(out)}: the output would replace the input")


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
