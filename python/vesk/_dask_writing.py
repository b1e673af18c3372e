"""Writing Dask collections into one archive, a block per partition, in parallel.

The archive is the one the program writes for one file of the same content:
every partition is compressed on a worker into one block (or into blocks of
block_size bytes, the last shorter), and the first block's segment is named
with the file's name and commented with its length, every later one unnamed
and commented "LENGTH+OFFSET". A segment states its offset before its data is
coded, so each partition's offset is needed before it is compressed: a small
task per partition measures the partition's rendered bytes, and a chain of
additions turns those lengths into offsets. The rendered bytes stay on the
worker that made them; only lengths travel.

Where the blocks go. Each partition's task writes its blocks as a part file
beside the target (on local storage in a directory of the run's parts, which
a failed run removes; elsewhere under names that start with the run's
token). A last task, run on a worker once every part is written, joins the
parts in order into a temporary file beside the target, checking each part's
length and digest as it copies, and moves it to the target's name: the
target appears only complete. A part written twice (its worker died, the task
ran again elsewhere) holds the same bytes both times, since the tasks are
deterministic; a part is written under a name of its own and moved into
place, so a reader never sees half of one.
"""

import hashlib
import os
import shutil
import uuid

import dask

import vesk

_COPY_CHUNK = 1 << 22  # bytes moved at a time when joining the parts
_DIGEST = "blake2b"


class _Target:
    """Where the archive goes: an fsspec file system, the target's path in it,
    and the names of the run's parts and temporary file beside it."""

    def __init__(self, fs, path, token):
        from fsspec.implementations.local import LocalFileSystem

        self.fs = fs
        self.local = isinstance(fs, LocalFileSystem)
        if self.local:
            path = os.path.abspath(path)  # the workers do not share the cwd
        self.path = path
        parent, _, base = path.rpartition("/")
        self.parent = parent
        self.temp = f"{parent}/.vesk-{token}-{base}.part"
        # Local parts live in one directory: removing it at a failure also
        # stops a task still running from leaving a part behind.
        self.parts = f"{parent}/.vesk-{token}.parts" if self.local else f"{parent}/.vesk-{token}"

    def part(self, index):
        return f"{self.parts}/{index:06d}" if self.local else f"{self.parts}-{index:06d}.part"

    def discard(self):
        """Removes whatever the run left: parts and the temporary file."""
        if self.local:
            shutil.rmtree(self.parts, ignore_errors=True)
            try:
                os.unlink(self.temp)
            except FileNotFoundError:
                pass
            return
        for name in [self.temp] + sorted(self.fs.glob(f"{self.parts}-*.part")):
            try:
                self.fs.rm(name)
            except (FileNotFoundError, NotImplementedError, OSError):
                pass


def write(parts, url, level, block_size, name, storage_options):
    """Compresses the delayed bytes `parts` into the archive at url; returns url."""
    import fsspec.core

    if level not in vesk.levels:
        raise ValueError(f"level must be one of {', '.join(map(str, vesk.levels))}")
    if not 0 <= block_size <= 2147483647:
        raise ValueError("block_size must be 0 (a block per partition) or 1..2147483647")
    fs, path = fsspec.core.url_to_fs(os.fspath(url), **(storage_options or {}))
    if name is None:
        name = os.fspath(url) if not isinstance(url, str) or "://" not in url else path
        if isinstance(name, bytes):
            name = os.fsdecode(name)
        if name.endswith(".vesk") and len(name) > len(".vesk"):
            name = name[:-len(".vesk")]
    stored = vesk._name_bytes(name)
    token = uuid.uuid4().hex
    target = _Target(fs, path, token)
    # Made by a task: on a shared file system the client need not see it.
    ready = dask.delayed(_make_parts, pure=True)(target, dask_key_name=f"vesk-ready-{token}")

    offset = 0  # a plain int for the first partition, then a delayed sum
    written = []
    for index, part in enumerate(parts):
        part = dask.delayed(part)
        length = dask.delayed(len, pure=True)(part, dask_key_name=f"vesk-length-{token}-{index}")
        written.append(dask.delayed(_write_part, pure=True)(
            part, offset, level, block_size, stored, target, index, ready,
            dask_key_name=f"vesk-part-{token}-{index}"))
        offset = dask.delayed(_add, pure=True)(offset, length,
                                               dask_key_name=f"vesk-offset-{token}-{index}")
    joined = dask.delayed(_join, pure=True)(target, written, level, stored,
                                            dask_key_name=f"vesk-join-{token}")
    try:
        joined.compute()
    except BaseException:
        _wait_for_tasks(token)
        _discard_everywhere(target)
        raise
    return url


def _make_parts(target):
    if target.local:
        os.makedirs(target.parts)
    return True


def _discard_everywhere(target):
    """Removes the run's leftovers, on a worker too where there is a cluster (the
    client may not see a file system the workers share)."""
    target.discard()
    try:
        from dask.distributed import default_client
        client = default_client()
    except (ImportError, ValueError):
        return
    try:
        client.submit(target.discard, pure=False).result()
    except Exception:
        pass  # a cluster that cannot run it has no worker left to write either


def _add(a, b):
    return a + b


def _wait_for_tasks(token):
    """Waits until no task of the run is still running on a cluster, so that none
    writes a part after the parts are removed."""
    try:
        from dask.distributed import default_client
        client = default_client()
    except (ImportError, ValueError):
        return
    # Futures of the run's keys ask the scheduler to keep nothing; the wait is
    # on the scheduler's own record of what is processing.
    try:
        client.sync(_until_idle, client, token)
    except Exception:
        pass


async def _until_idle(client, token):
    import asyncio

    for _ in range(6000):  # a bound: a task that never ends is not waited for forever
        processing = await client.scheduler.processing()
        if not any(token in str(key) for keys in processing.values() for key in keys):
            return
        await asyncio.sleep(0.05)  # polling the scheduler's state, an event, not a delay


def _write_part(data, offset, level, block_size, name, target, index, ready):
    """Compresses one partition's bytes into its part file; (bytes, digest), or
    (0, None) for an empty partition, which makes no block."""
    data = memoryview(_as_bytes(data, index))
    if len(data) == 0:
        return 0, None
    digest = hashlib.new(_DIGEST)
    step = block_size or len(data)
    blocks = []
    for pos in range(0, len(data), step):
        piece = data[pos:pos + step]
        start = offset + pos
        block = vesk.compress_block(piece, level, name if start == 0 else None, start)
        digest.update(block)
        blocks.append(block)
    size = sum(len(b) for b in blocks)
    final = target.part(index)
    if target.local:
        # Written under a name of its own, then moved into place. Without the
        # run's directory (a failure removed it) the part is not written.
        temp = f"{final}.{uuid.uuid4().hex}"
        with open(temp, "wb") as f:
            for block in blocks:
                f.write(block)
        os.replace(temp, final)
    else:
        with target.fs.open(final, "wb") as f:
            for block in blocks:
                f.write(block)
    return size, digest.hexdigest()


def _as_bytes(data, index):
    if isinstance(data, (bytes, bytearray, memoryview)):
        return data
    raise TypeError(f"partition {index}: {type(data).__name__}, not bytes")


def _join(target, written, level, name):
    """Joins the parts in order into the temporary file, checks them, and moves it
    to the target's name; removes the parts."""
    fs = target.fs
    try:
        with (open(target.temp, "wb") if target.local else fs.open(target.temp, "wb")) as out:
            if not any(size for size, _ in written):
                # No data at all: one empty block, as for an empty file.
                out.write(vesk.compress_block(b"", level, name, 0))
            for index, (size, digest) in enumerate(written):
                if not size:
                    continue
                _copy_part(fs, target.part(index), out, index, size, digest)
            if target.local:
                out.flush()
                os.fsync(out.fileno())  # complete on disk before it takes the name
        if target.local:
            os.replace(target.temp, target.path)
        else:
            fs.mv(target.temp, target.path)
    except BaseException:
        try:
            fs.rm(target.temp)
        except (FileNotFoundError, OSError, NotImplementedError):
            pass
        raise
    target.discard()
    return target.path


def _copy_part(fs, path, out, index, size, digest):
    check = hashlib.new(_DIGEST)
    got = 0
    with fs.open(path, "rb") as f:
        while True:
            chunk = f.read(_COPY_CHUNK)
            if not chunk:
                break
            check.update(chunk)
            out.write(chunk)
            got += len(chunk)
    if got != size or check.hexdigest() != digest:
        raise OSError(f"part {index + 1} ({path}) is not what its task wrote "
                      f"({got} bytes where {size} were written, or other bytes): "
                      "the archive is not made")
