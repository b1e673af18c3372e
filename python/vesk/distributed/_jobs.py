"""Planning a distributed run: each output as a job whose tasks make its blocks in order."""

import os
import uuid

import vesk

from ._places import _check_distinct, _decompressed_name, _measure, _opened, _place
from ._tasks import _check_length, _compress_slice, _decompress_block, _list

_MAX_BLOCK_SIZE = 2147483647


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
