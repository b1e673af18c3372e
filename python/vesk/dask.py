"""Reading VESK archives into Dask, one task per block, from any fsspec storage, and
writing Dask collections into one archive, a block per partition.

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
made. Where the program (or the writers here) made it for one file, every
block starts with a locator tag and says where its data belong in the file,
so its blocks are found from their headers in a few byte ranges; any other
archive is listed whole, and so is one whose headers do not agree.

Lines end with "\\n", "\\r\\n" or a "\\r" that no "\\n" follows, as pandas and
Python's text files split them. A line belongs to the block that holds the
last byte of the line end before it (the first line to the first block): a
task drops the start of its block up to its first line end, which the task of
the block before has already taken, and takes the start of the next block up
to that block's first line end. A line that crosses block boundaries thus
comes whole from the task of the block where it begins; a line that begins
exactly at a block boundary comes from the block before. Lines never run from
one archive into the next. Splitting happens on the bytes 0x0A and 0x0D, so
any encoding in which those bytes only ever mean line ends (ASCII, UTF-8,
Latin-1, ...) reads correctly.

Every byte a task returns has passed its segment's stored SHA-1: each block
is decoded whole, once per computation, by a task whose key every collection
of the archive shares, and the start of the next block that a task needs for
its last line is a small task taken from that block's checked decode. (Only a
line that runs through a whole block, which then holds no line end, makes the
task of the line's first block decode the blocks it runs through once more.)

    to_blocks(parts, url)       -> one archive of a list of dask.delayed bytes
    to_text(bag, url)           -> one archive of a bag's lines
    to_csv(frame, url)          -> one archive of a dataframe's CSV, one header

write a block (or blocks) per partition, compressed where the partition is
computed, and join them into one archive beside the target, as the program
writes it for one file of that content.
"""

import io
import re
import warnings
from typing import List, NamedTuple, Optional

import dask
import fsspec

import vesk
from vesk import _dask_planning, _vesk

__all__ = ["Block", "blocks", "read_blocks", "read_text", "read_csv", "to_blocks", "to_text",
           "to_csv", "register"]

#: Bytes of the first archive's data decoded to learn a CSV's columns and types.
DEFAULT_SAMPLE = 256_000

_RANGE_READ = 1 << 20   # fsspec's read-ahead when listing and sampling an archive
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
    """Lists the blocks of the archives at urlpath, each archive by a task on the cluster.

    An archive the program wrote for one file (or the writers below) is
    planned from its block headers, read in a few byte ranges; any other is
    listed whole. The result can be given to the readers as blocks=.
    """
    return [b for found in _survey_all(urlpath, storage_options, max_memory, 0)[1]
            for b in found[0]]


def read_blocks(urlpath, *, storage_options=None, max_memory=None, blocks=None):
    """The decoded bytes of every block, as a list of dask.delayed, in order.

    Each block is read (its byte range only) and decoded by its own task, every
    stored SHA-1 checked. max_memory: bytes a block's model may need; a task
    whose block needs more raises MemoryError. A block's task has the same key
    in every collection of this module, so a computation that needs a block
    for several results decodes it once. blocks: what blocks(urlpath) gave,
    to read the archives without finding their blocks again (every reader
    here takes it).
    """
    fs, found = _survey_all(urlpath, storage_options, max_memory, 0, blocks)
    return [d for listed, _, version in found
            for d in _decoded(fs, listed, version, max_memory)]


def read_text(urlpath, *, encoding="utf-8", errors="strict", storage_options=None,
              max_memory=None, blocks=None):
    """The lines of the archives' data as a dask.bag of str, one partition per block.

    Lines end with "\\n", "\\r\\n" or "\\r" alone, which they keep; a last
    line without one stays as it is. See the module's description for which
    block a line belongs to. encoding must write "\\r" and "\\n" as those
    single bytes (UTF-8, Latin-1, ASCII, ...).
    """
    import dask.bag

    _check_encoding(encoding)
    fs, found = _survey_all(urlpath, storage_options, max_memory, 0, blocks)
    lines = dask.delayed(_text_lines, pure=True)
    parts = []
    for listed, _, version in found:
        decoded = _decoded(fs, listed, version, max_memory)
        heads = _heads(listed, decoded, version, max_memory)
        for b, data, head in zip(listed, decoded, heads):
            parts.append(lines(fs, b, data, head, listed[b.index:], encoding, errors,
                               max_memory,
                               dask_key_name=_key("vesk-lines", b, version, encoding, errors,
                                                  max_memory)))
    return dask.bag.from_delayed(parts)


# Arguments of pandas.read_csv that look at the file as a whole, which a
# partition does not see, or that split lines otherwise than the partitions do.
_WHOLE_FILE_ARGS = ("skiprows", "skipfooter", "nrows", "chunksize", "iterator", "compression",
                    "lineterminator", "storage_options")


def read_csv(urlpath, *, sample=DEFAULT_SAMPLE, storage_options=None, max_memory=None,
             blocks=None, **kwargs):
    """The archives' data as CSV: a dask.dataframe with one partition per block.

    kwargs go to pandas.read_csv for every partition. The header is the first
    line of each archive that pandas takes for it (with skip_blank_lines, the
    first that is neither blank nor, with comment=, a comment): each partition
    of that archive is parsed with it, so every partition has the same
    columns. Columns and types are learnt from the first `sample` bytes of
    the first archive (decoded on a worker); integers in a partition where the
    sample had floats become floats (as pandas reading the whole file gives
    them), any other difference fails the partition's task naming the
    columns, as with dask's own read_csv: then give dtype= for them. Each
    partition's index starts at 0. Quoted fields must not hold line ends (a
    block boundary may fall inside one). Arguments about the whole file
    (skiprows, skipfooter, nrows, chunksize, iterator), lineterminator= (lines
    are split on "\\n", "\\r\\n" and "\\r", as pandas splits them by default)
    and an encoding that does not write line ends as single bytes are refused.
    """
    import dask.dataframe
    import pandas

    for arg in _WHOLE_FILE_ARGS:
        if kwargs.get(arg) not in (None, False, 0):
            raise ValueError(f"vesk.dask.read_csv: {arg}= applies to a whole file, "
                             "which no partition sees" if arg != "lineterminator" else
                             "vesk.dask.read_csv: lineterminator= is not supported: "
                             "partitions are split at \\n, \\r\\n and \\r")
    _check_encoding(kwargs.get("encoding") or "utf-8")
    header = kwargs.get("header", "infer")
    if header == "infer":
        has_header = kwargs.get("names") is None
    elif header is None or header == 0:
        has_header = header == 0
    else:
        raise ValueError("vesk.dask.read_csv: header must be 0, None or left to pandas")
    fs, found = _survey_all(urlpath, storage_options, max_memory, sample, blocks)
    head = found[0][1]
    if not head.strip():
        raise ValueError(f"{found[0][0][0].path}: no data to learn the columns from")
    meta = pandas.read_csv(io.BytesIO(head), **kwargs).iloc[:0]
    part = dask.delayed(_csv_frame, pure=True)
    frames = []
    for listed, _, version in found:
        decoded = _decoded(fs, listed, version, max_memory)
        heads = _heads(listed, decoded, version, max_memory)
        # The header that the later partitions are parsed with comes from the
        # first block's checked decode, not from the sample.
        first_line = b""
        if has_header and len(listed) > 1:
            first_line = dask.delayed(_header_of, pure=True)(
                listed[0], decoded[0], heads[0], kwargs,
                dask_key_name=_key("vesk-header", listed[0], version, kwargs, max_memory))
        for b, data, head in zip(listed, decoded, heads):
            frames.append(part(fs, b, data, head, listed[b.index:],
                               first_line if b.index > 1 else b"", kwargs, meta, max_memory,
                               dask_key_name=_key("vesk-csv", b, version, has_header, kwargs,
                                                  max_memory)))
    return dask.dataframe.from_delayed(frames, meta=meta)


# Writing: a block per partition, into one archive.

def to_blocks(parts, url, level=2, *, block_size=0, name=None, storage_options=None):
    """Compresses a list of dask.delayed bytes into one archive at url, in order.

    Each partition becomes a block on the worker that computes it (with
    block_size > 0, blocks of block_size bytes, the last shorter); the blocks
    are written as parts beside the target and joined in order on a worker at
    the end, so the data never pass through the client. The archive is the one
    `mvesk -LEVEL` writes for a file of the concatenated bytes whose blocks
    fall where the partitions (and block_size) cut it: the first segment is
    named `name` (by default the target's path without ".vesk", as given, or
    for a URL as its file system names it) and commented with its length, the
    later ones unnamed with "LENGTH+OFFSET", so readers check that no block is
    missing or out of place. Empty partitions make no block; with no data at
    all the archive holds one empty block.

    The target appears under its name only complete (a temporary file beside
    it, then a move); a failure leaves neither the target nor any part, and
    raises. A task whose worker dies is run again elsewhere and writes the
    same bytes. Runs the computation and returns url.
    """
    from vesk import _dask_writing

    return _dask_writing.write(list(parts), url, level, block_size, name, storage_options)


def to_text(bag, url, level=2, *, encoding="utf-8", errors="strict", block_size=0, name=None,
            storage_options=None):
    """Writes a dask.bag of str (or bytes) as lines into one archive at url.

    Each element is a line: one that does not end with a line end ("\\n" or
    "\\r") gets "\\n", so that what read_text gives is written back as it was
    (apart from a newline after a last line that had none). One block per
    partition, as to_blocks describes.
    """
    render = dask.delayed(_text_bytes, pure=True)
    return to_blocks([render(p, encoding, errors) for p in bag.to_delayed()], url, level,
                     block_size=block_size, name=name, storage_options=storage_options)


_CSV_REFUSED = ("path_or_buf", "mode", "compression", "chunksize", "storage_options")


def to_csv(frame, url, level=2, *, block_size=0, name=None, storage_options=None,
           **kwargs):
    """Writes a dask.dataframe as CSV into one archive at url, a block per partition.

    kwargs go to pandas.DataFrame.to_csv for every partition (index=True and
    header=True by default, as in pandas); the header goes only in the first
    partition, so the archive holds the CSV pandas writes for the whole
    frame. encoding= gives the bytes (UTF-8 by default). See to_blocks.
    """
    for arg in _CSV_REFUSED:
        if arg in kwargs:
            raise ValueError(f"vesk.dask.to_csv: {arg}= is not supported")
    render = dask.delayed(_csv_bytes, pure=True)
    return to_blocks([render(p, index == 0, kwargs)
                      for index, p in enumerate(frame.to_delayed())], url, level,
                     block_size=block_size, name=name, storage_options=storage_options)


def _text_bytes(lines, encoding, errors):
    out = []
    for line in lines:
        if isinstance(line, str):
            line = line.encode(encoding, errors)
        out.append(line)
        if not line.endswith((b"\n", b"\r")):
            out.append(b"\n")
    return b"".join(out)


def _csv_bytes(frame, first, kwargs):
    kwargs = dict(kwargs)
    encoding = kwargs.pop("encoding", None) or "utf-8"
    errors = kwargs.pop("errors", "strict")
    if not first:
        kwargs["header"] = False
    return frame.to_csv(None, **kwargs).encode(encoding, errors)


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

def _survey_all(urlpath, storage_options, max_memory, sample, blocks=None):
    """(fs, [(blocks, first bytes, version), ...]) for the archives at urlpath, in order.

    blocks: the archives' blocks as listed before (by blocks()), which are
    then not listed again; only a CSV's sample is read.
    """
    fs, _, paths = fsspec.get_fs_token_paths(urlpath, mode="rb",
                                             storage_options=storage_options or {})
    if blocks is not None:
        found = _given(blocks)
        if sample > 0:
            first = found[0][0][0]
            start = dask.delayed(_sample, pure=False)(fs, first.path, max_memory, sample)
            found[0] = (found[0][0], start.compute(), found[0][2])
        _warn_if_few(urlpath, sum(len(listed) for listed, _, _ in found))
        return fs, found
    if not paths:
        raise FileNotFoundError(f"no archive matches {urlpath!r}")
    survey = dask.delayed(_survey, pure=False)
    found = dask.compute(*[survey(fs, p, max_memory, sample) for p in paths])
    _warn_if_few(urlpath, sum(len(listed) for listed, _, _ in found))
    return fs, list(found)


def _given(blocks):
    """[(blocks, b"", version)] of blocks listed before, by archive, in order."""
    found = []
    for b in blocks:
        if not isinstance(b, Block):
            raise TypeError("blocks= takes the Block entries that vesk.dask.blocks returns")
        if found and found[-1][0][-1].path == b.path and b.index == found[-1][0][-1].index + 1:
            found[-1][0].append(b)
        elif b.index == 1:
            found.append(([b], b"", ("listed", b.path, b.count)))
        else:
            raise ValueError(f"blocks=: {b.path}: block {b.index} without the blocks before it")
    for listed, _, _ in found:
        if len(listed) != listed[0].count:
            raise ValueError(f"blocks=: {listed[0].path}: {len(listed)} of "
                             f"{listed[0].count} blocks")
    if not found:
        raise ValueError("blocks= lists no block")
    return found


def _warn_if_few(urlpath, count):
    """Warns when the blocks cannot keep the current cluster's workers busy."""
    try:
        from dask.distributed import default_client
        threads = sum(default_client().nthreads().values())
    except (ImportError, ValueError):
        return  # no cluster
    if count < threads:
        warnings.warn(f"{urlpath}: {count} block{'s' if count != 1 else ''} for {threads} "
                      "worker threads, which can read no faster than the blocks allow: "
                      "compress with a smaller block size (mvesk -b, vesk.dask.to_csv's "
                      "block_size=) to read on more workers", stacklevel=3)


def _key(prefix, block, *args):
    # The archive's version (from its file system) is part of every key, so a
    # changed archive is never answered from results of the old one.
    return f"{prefix}-{dask.base.tokenize(block, *args)}"


# What runs on the workers.

def _survey(fs, path, max_memory, sample):
    """The archive's blocks, with sample > 0 its first bytes up to a line end, its version.

    The blocks are found from their headers in a few byte ranges where the
    archive allows (see _dask_planning), else by listing it whole.
    """
    try:
        version = fs.ukey(path)
    except (NotImplementedError, AttributeError):
        version = None
    try:
        planned = _dask_planning.plan(fs, path, max_memory)
        if planned is not None:
            places, memory = planned
            listed = [Block(path, i, len(places), offset, length, start, memory)
                      for i, (offset, length, start) in enumerate(places, 1)]
        else:
            with fs.open(path, "rb", block_size=_RANGE_READ) as f:
                raw = vesk.list_blocks(f, max_memory)
            listed = [Block(path, i, len(raw), b.offset, b.length, _recorded_start(b), b.memory)
                      for i, b in enumerate(raw, 1)]
    except (vesk.Error, MemoryError) as e:
        raise type(e)(f"{path}: {e}") from None
    if not listed:
        raise vesk.Error(f"{path}: no archive found")
    start = _sample(fs, path, max_memory, sample) if sample > 0 else b""
    return listed, start, version


def _sample(fs, path, max_memory, sample):
    """The data's first `sample` bytes, cut after their last line end."""
    start = _read_from(fs, path, 0, 1, max_memory, lambda f: f.read(sample))
    end = max(start.rfind(b"\n"), start.rfind(b"\r"))
    if len(start) == sample and end >= 0:
        start = start[:end + 1]
    return start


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


# Lines. A line ends with "\n", "\r\n" or a "\r" that no "\n" follows; the
# next line starts right after its end. A line belongs to the block that holds
# the last byte of the line end before it (the first line to the first block),
# so whether a block owns a line that starts at its very end depends on the
# first byte of the block after it, and a block owns nothing when no line end
# finishes inside it.

_LINE_END = re.compile(rb"[\r\n]")
_LINES = re.compile(r"[^\r\n]*(?:\r\n|\r|\n)|[^\r\n]+")


def _line_start(data):
    """Where the first line after a line end in data starts: (index, resolved).

    Unresolved (None, False): data holds no line end, or ends with its first
    "\r", which is a line end unless the next byte is "\n".
    """
    m = _LINE_END.search(data)
    if m is None:
        return None, False
    i = m.start()
    if data[i] == 0x0A:
        return i + 1, True
    if i + 1 < len(data):
        return (i + 2 if data[i + 1] == 0x0A else i + 1), True
    return None, False


def _head(data):
    """The start of a block up to where its first own line starts, and whether
    that is known from the block alone; the whole block where it is not."""
    start, resolved = _line_start(data)
    return (data[:start], True) if resolved else (data, False)


class _Following:
    """The data after a block: the head of the next block, then, only where a line
    runs through a whole block, the following blocks, each decoded (and checked)
    whole by this task."""

    def __init__(self, fs, head, later, max_memory):
        self.chunks = [] if head is None else [head[0]]
        self.later = list(later[1:]) if head is not None and not head[1] else []
        self.fs = fs
        self.max_memory = max_memory

    def _chunks(self):
        k = 0
        while True:
            if k < len(self.chunks):
                yield self.chunks[k]
                k += 1
            elif self.later:
                self.chunks.append(_decode(self.fs, self.later.pop(0), self.max_memory))
            else:
                return

    def first_byte(self):
        """The next byte after the block, None at the end of the archive."""
        return next((chunk[0] for chunk in self._chunks() if chunk), None)

    def rest_of_line(self):
        """The bytes up to the first line start after the block, or to the end."""
        taken = []
        cr = False  # the bytes taken end with a "\r"
        for chunk in self._chunks():
            if not chunk:
                continue
            if cr:
                if chunk[0] == 0x0A:
                    taken.append(b"\n")
                break
            start, resolved = _line_start(chunk)
            if resolved:
                taken.append(chunk[:start])
                break
            taken.append(chunk)
            cr = chunk.endswith(b"\r")
        return b"".join(taken)


def _own_lines(fs, block, data, head, later, max_memory):
    """The bytes of the lines that belong to the block (see the module's description).

    data: the block's decoded bytes; head: the next block's _head, None for
    the archive's last block; later: the archive's blocks after this one.
    """
    following = _Following(fs, head, later, max_memory)
    if block.index > 1:
        start, resolved = _line_start(data)
        if not resolved:
            # No line end, or a last "\r" that ends a line only if no "\n" follows.
            if not data.endswith(b"\r") or following.first_byte() == 0x0A:
                return b""  # all of it continues a line of a block before
            start = len(data)
        data = data[start:]
    if block.index < block.count:
        data += following.rest_of_line()
    return data


def _split_lines(text):
    """The lines of text, each with its line end; a last line without one as it is."""
    return _LINES.findall(text)


def _text_lines(fs, block, data, head, later, encoding, errors, max_memory):
    return _split_lines(_own_lines(fs, block, data, head, later, max_memory)
                        .decode(encoding, errors))


def _check_encoding(encoding):
    # Lines are cut at the bytes "\r" and "\n" before they are decoded.
    if "\r\n".encode(encoding) != b"\r\n" or "x".encode(encoding) != b"x":
        raise ValueError(f"vesk.dask: the encoding {encoding!r} does not write line ends as "
                         "the bytes \\r and \\n, at which the blocks are cut into lines")


def _header_line(start, kwargs):
    """The line of the data's start that pandas takes for the header, with its line end."""
    skip = kwargs.get("skip_blank_lines", True)
    comment = kwargs.get("comment")
    comment = comment.encode(kwargs.get("encoding") or "utf-8") if comment else None
    pos = 0
    while pos < len(start):
        end, resolved = _line_start(start[pos:])
        line = start[pos:pos + end] if resolved else start[pos:]
        content = line.rstrip(b"\r\n")
        if not skip or not (content.strip() == b"" or
                            (comment and content.lstrip().startswith(comment))):
            return line
        if not resolved:
            break
        pos += end
    return b""


def _header_of(block, data, head, kwargs):
    """The header line of an archive, from its first block and the next block's head."""
    start, resolved = _line_start(data)
    if not resolved and head is not None:
        data += head[0]
        if not head[1]:
            raise ValueError(f"{block.path}: the header runs through more than a block")
    return _header_line(data, kwargs)


def _csv_frame(fs, block, data, head, later, first_line, kwargs, meta, max_memory):
    import pandas

    data = _own_lines(fs, block, data, head, later, max_memory)
    if not data:
        return meta.copy()  # no line of its own
    if block.index > 1:
        if first_line and not first_line.endswith((b"\n", b"\r")):
            first_line += b"\n"
        data = first_line + data
    try:
        frame = pandas.read_csv(io.BytesIO(data), **kwargs)
    except pandas.errors.EmptyDataError:
        return meta.copy()
    if len(frame) == 0:
        return meta.copy()  # only lines pandas skips: blank ones, comments
    return _as_meta(frame, meta, block)


# The keys of the decoding tasks depend only on the block, the archive's
# version and the memory bound, so every collection made from one archive
# shares them, and one computation decodes each block once.

def _decoded(fs, listed, version, max_memory):
    decode = dask.delayed(_decode, pure=True)
    return [decode(fs, b, max_memory, dask_key_name=_key("vesk-block", b, version, max_memory))
            for b in listed]


def _heads(listed, decoded, version, max_memory):
    """The _head of each block's next block, None for the last block."""
    head = dask.delayed(_head, pure=True)
    return [head(data, dask_key_name=_key("vesk-head", b, version, max_memory))
            for b, data in zip(listed[1:], decoded[1:])] + [None]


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
