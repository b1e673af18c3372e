"""Reading VESK archives into Dask, one task per block, from any fsspec storage.

Every block of an archive carries its model and decodes alone, so the blocks
of one archive can be decoded at the same time on as many workers as there are
blocks. Each task reads its own byte range of the archive through fsspec (a
local path, http://, s3://, ...) and decodes it where it runs; only what the
caller asks for comes back.

    blocks(urlpath)             -> the blocks of the archives, listed on the cluster
    read_blocks(urlpath)        -> a list of dask.delayed, one per block: its bytes
    read_text(urlpath)          -> a dask.bag of lines, one partition per block
    read_csv(urlpath, **kwargs) -> a dask.dataframe, one partition per block
    register(client)            -> makes compression="vesk" work on the workers too

urlpath is a path or URL, a glob, or a list of them; the archives are read in
the order given (a glob's matches sorted). Any archive reads, however it was
made: a block's place in the archive is found by listing, not taken from what
the program records in the segments.

Lines. A line belongs to the block in which the line before it ends (the
first line to the first block): a task drops the start of its block up to and
including the first newline, which the task of the block before has already
taken, and decodes the start of the following blocks up to their first
newline. A line that crosses block boundaries thus comes whole from the task
of the block where it begins; a line that begins exactly at a block boundary
comes from the block before, which is where its newline-ended predecessor
lies. Lines never run from one archive into the next. Splitting happens on the
byte 0x0A, so any encoding in which that byte only ever means a newline
(ASCII, UTF-8, Latin-1, ...) reads correctly; "\r\n" stays one line end.

Every stored SHA-1 of a block is checked by the task that decodes the block
whole; the few bytes a task decodes of the block after its own are checked by
that block's task when it runs too.
"""

import io
import re
from typing import List, NamedTuple, Optional

import dask
import fsspec

import vesk
from vesk import _vesk

__all__ = ["Block", "blocks", "read_blocks", "read_text", "read_csv", "register"]

#: Bytes of the first archive's data decoded to learn a CSV's columns and types.
DEFAULT_SAMPLE = 256_000

_RANGE_READ = 1 << 20   # fsspec's read-ahead when decoding the start of a block
_COMMENT = re.compile(r"^([0-9]+)(?:\+([0-9]+))?$")


class Block(NamedTuple):
    """One block of an archive, as listed.

    offset, length: the block's byte range in the archive (with any bytes
    between it and the block before), itself a valid archive. start: where
    the block's data begins in the original file, as the program records it in
    the block's first segment ("LENGTH" for the start of a file, else
    "LENGTH+OFFSET"), None where nothing is recorded (data compressed from a
    stream, or by another writer).
    """
    path: str        # the archive, as its file system names it
    index: int       # from 1, in its archive
    count: int       # blocks in the archive
    offset: int
    length: int
    start: Optional[int]
    memory: int      # bytes its model needs to decode


def blocks(urlpath, *, storage_options=None, max_memory=None) -> List[Block]:
    """Lists the blocks of the archives at urlpath, each archive by a task on the cluster."""
    return [b for found in _survey_all(urlpath, storage_options, max_memory, 0)[1]
            for b in found[0]]


def read_blocks(urlpath, *, storage_options=None, max_memory=None):
    """The decoded bytes of every block, as a list of dask.delayed, in order.

    Each block is read (its byte range only) and decoded by its own task, every
    stored SHA-1 checked. max_memory: bytes a block's model may need; a task
    whose block needs more raises MemoryError.
    """
    fs, found = _survey_all(urlpath, storage_options, max_memory, 0)
    decode = dask.delayed(_decode, pure=True)
    return [decode(fs, b, max_memory, dask_key_name=_key("vesk-block", b, version, max_memory))
            for listed, _, version in found for b in listed]


def read_text(urlpath, *, encoding="utf-8", errors="strict", storage_options=None,
              max_memory=None):
    """The lines of the archives' data as a dask.bag of str, one partition per block.

    Lines keep their line ends ("\\n" or "\\r\\n"); a last line without one
    stays as it is. See the module's description for which block a line
    belongs to.
    """
    import dask.bag

    fs, found = _survey_all(urlpath, storage_options, max_memory, 0)
    lines = dask.delayed(_text_lines, pure=True)
    parts = [lines(fs, b, encoding, errors, max_memory,
                   dask_key_name=_key("vesk-lines", b, version, encoding, errors, max_memory))
             for listed, _, version in found for b in listed]
    return dask.bag.from_delayed(parts)


# Arguments of pandas.read_csv that look at the file as a whole, which a
# partition does not see.
_WHOLE_FILE_ARGS = ("skiprows", "skipfooter", "nrows", "chunksize", "iterator", "compression")


def read_csv(urlpath, *, sample=DEFAULT_SAMPLE, storage_options=None, max_memory=None,
             **kwargs):
    """The archives' data as CSV: a dask.dataframe with one partition per block.

    kwargs go to pandas.read_csv for every partition. The header is the first
    line of each archive: each partition of that archive is parsed with it, so
    every partition has the same columns. Columns and types are learnt from
    the first `sample` bytes of the first archive (decoded on a worker);
    integers in a partition where the sample had floats become floats (as
    pandas reading the whole file gives them), any other difference fails the
    partition's task naming the columns, as with dask's own read_csv: then
    give dtype= for them. Each partition's index starts
    at 0. Quoted fields must not hold line ends (a block boundary may fall
    inside one).
    """
    import dask.dataframe
    import pandas

    for arg in _WHOLE_FILE_ARGS:
        if kwargs.get(arg) not in (None, False, 0):
            raise ValueError(f"vesk.dask.read_csv: {arg}= applies to a whole file, "
                             "which no partition sees")
    header = kwargs.get("header", "infer")
    if header == "infer":
        has_header = kwargs.get("names") is None
    elif header is None or header == 0:
        has_header = header == 0
    else:
        raise ValueError("vesk.dask.read_csv: header must be 0, None or left to pandas")
    fs, found = _survey_all(urlpath, storage_options, max_memory, sample)
    head = found[0][1]
    if not head.strip():
        raise ValueError(f"{found[0][0][0].path}: no data to learn the columns from")
    meta = pandas.read_csv(io.BytesIO(head), **kwargs).iloc[:0]
    part = dask.delayed(_csv_frame, pure=True)
    frames = []
    for listed, start, version in found:
        first_line = start[:start.find(b"\n") + 1] if has_header else b""
        for b in listed:
            frames.append(part(fs, b, first_line, kwargs, meta, max_memory,
                               dask_key_name=_key("vesk-csv", b, version, first_line, kwargs,
                                                  max_memory)))
    return dask.dataframe.from_delayed(frames, meta=meta)


class _ImportVesk:
    """A worker plugin that imports vesk, registering its compression with fsspec."""
    name = "vesk-fsspec"

    def setup(self, worker=None):
        import vesk  # noqa: F401 (the import registers it)


def register(client=None):
    """Makes the workers of client (by default the current one) know compression="vesk".

    vesk registers the compression with fsspec when it is imported; dask's own
    readers (dask.bag.read_text, dask.dataframe.read_csv with
    compression="vesk") open files on the workers, which have to have
    imported it too. This makes every worker, also those that join later,
    import it. (Workers started with --preload vesk need no call.) The
    readers of this module need none either.
    """
    from dask.distributed import default_client

    client = client or default_client()
    client.register_worker_plugin(_ImportVesk(), name=_ImportVesk.name)


# Planning, on the client: find the archives, list them on the cluster.

def _survey_all(urlpath, storage_options, max_memory, sample):
    """(fs, [(blocks, first bytes, version), ...]) for the archives at urlpath, in order."""
    fs, _, paths = fsspec.get_fs_token_paths(urlpath, mode="rb",
                                             storage_options=storage_options or {})
    if not paths:
        raise FileNotFoundError(f"no archive matches {urlpath!r}")
    survey = dask.delayed(_survey, pure=False)
    found = dask.compute(*[survey(fs, p, max_memory, sample) for p in paths])
    return fs, list(found)


def _key(prefix, block, *args):
    # The archive's version (from its file system) is part of every key, so a
    # changed archive is never answered from results of the old one.
    return f"{prefix}-{dask.base.tokenize(block, *args)}"


# What runs on the workers.

def _survey(fs, path, max_memory, sample):
    """The archive's blocks, with sample > 0 its first bytes up to a line end, its version."""
    try:
        version = fs.ukey(path)
    except (NotImplementedError, AttributeError):
        version = None
    try:
        with fs.open(path, "rb", block_size=_RANGE_READ) as f:
            raw = vesk.list_blocks(f, max_memory)
    except (vesk.Error, MemoryError) as e:
        raise type(e)(f"{path}: {e}") from None
    if not raw:
        raise vesk.Error(f"{path}: no archive found")
    listed = [Block(path, i, len(raw), b.offset, b.length, _recorded_start(b), b.memory)
              for i, b in enumerate(raw, 1)]
    start = b""
    if sample > 0:
        start = _read_from(fs, path, 0, 1, max_memory, lambda f: f.read(sample))
        if len(start) == sample and b"\n" in start:
            start = start[:start.rfind(b"\n") + 1]
    return listed, start, version


def _recorded_start(block):
    if not block.segments:
        return None
    m = _COMMENT.match(block.segments[0].comment)
    return None if m is None else int(m.group(2) or 0)


def _decode(fs, block, max_memory):
    """The block's bytes, every stored SHA-1 checked."""
    data = fs.cat_file(block.path, start=block.offset, end=block.offset + block.length)
    if len(data) != block.length:
        raise vesk.Error(f"{block.path}: block {block.index}: "
                         "the archive is shorter than when it was listed")
    try:
        return _vesk.decompress(data, max_memory, block.index)
    except (vesk.Error, MemoryError) as e:
        raise type(e)(f"{block.path}: {e}") from None


def _read_from(fs, path, offset, first, max_memory, take):
    """take(file) on the data decoded from the archive's byte offset on.

    first: the number of the block that starts there: its pieces continue
    the blocks before it, and messages count from it.
    """
    try:
        with fs.open(path, "rb", block_size=_RANGE_READ) as raw:
            raw.seek(offset)
            with vesk.VeskFile(raw, max_memory=max_memory, first_block=first) as f:
                return take(f)
    except (vesk.Error, MemoryError) as e:
        raise type(e)(f"{path}: {e}") from None


def _own_lines(fs, block, max_memory):
    """The bytes of the lines that belong to the block (see the module's description)."""
    data = _decode(fs, block, max_memory)
    if block.index > 1:
        cut = data.find(b"\n")
        if cut < 0:
            return b""  # all of it continues a line of a block before
        data = data[cut + 1:]
    if block.index < block.count:
        data += _read_from(fs, block.path, block.offset + block.length, block.index + 1,
                           max_memory, lambda f: f.readline())
    return data


def _split_lines(text):
    """Lines after each "\\n", with their line ends; a last line without one as it is."""
    lines = text.split("\n")
    last = lines.pop()
    lines = [line + "\n" for line in lines]
    if last:
        lines.append(last)
    return lines


def _text_lines(fs, block, encoding, errors, max_memory):
    return _split_lines(_own_lines(fs, block, max_memory).decode(encoding, errors))


def _csv_frame(fs, block, first_line, kwargs, meta, max_memory):
    import pandas

    data = _own_lines(fs, block, max_memory)
    if block.index > 1:
        data = first_line + data
    if not data[len(first_line):].strip():
        return meta.copy()  # no rows: only the columns
    return _as_meta(pandas.read_csv(io.BytesIO(data), **kwargs), meta, block)


def _as_meta(frame, meta, block):
    """The partition with the columns' types learnt from the sample.

    Integers where the sample had floats become floats, as pandas reading the
    whole file would have them; any other difference fails with the columns.
    """
    where = f"{block.path}: block {block.index}"
    if list(frame.columns) != list(meta.columns):
        raise ValueError(f"{where}: the columns {list(frame.columns)} are not those of the "
                         f"header, {list(meta.columns)}")
    wrong = []
    for column in meta.columns:
        want, got = meta[column].dtype, frame[column].dtype
        if want == got:
            continue
        if want.kind == "f" and got.kind in "iu":
            frame[column] = frame[column].astype(want)
        else:
            wrong.append(f"{column} ({got}, not {want})")
    if wrong:
        raise ValueError(f"{where}: types differ from those learnt from the sample: "
                         f"{', '.join(wrong)}; give them with dtype=")
    return frame
