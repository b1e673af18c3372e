"""File objects that read and write VESK archives as streams."""

import bisect
import builtins
import io
import os
import re
from typing import (IO, Any, BinaryIO, List, Literal, Optional, Tuple, Union, cast,
                    overload)

from . import _vesk

# Any bytes-like object the extension takes (the same as its stub's Buffer).
Buffer = Union[bytes, bytearray, memoryview]

# What names a file: a path, or an open binary file object.
FileArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]", IO[bytes]]
BinaryMode = Literal["r", "rb", "w", "wb", "x", "xb", "a", "ab"]
TextMode = Literal["rt", "wt", "xt", "at"]
# (offset in the archive, decoded position) of a block.
_Start = Tuple[int, int]
# (offset, length, level, memory, segments) as the extension lists a block.
_RawBlock = Tuple[int, int, int, int, List[Tuple[bytes, bytes, Optional[bytes]]]]

_READ_BUFFER = 1 << 16
_COMMENT = re.compile(rb"([0-9]+)(?:\+([0-9]+))?")


class _DecodedStream(io.RawIOBase):
    """The decoded bytes of an archive as a raw stream, for io.BufferedReader.

    Positions count decoded bytes. A seek restarts decoding at the block that
    holds the target, so it needs the decoded position where each block
    begins. Archives of files record it: each segment's comment is its length,
    followed for a continuation of a file by "+" and the offset in that file
    where it begins, so the lengths of the segments before a block add up to
    its position, and the offsets check that no block is missing between. Those
    positions are read from the archive (without decoding it) at the first
    seek that moves. Archives of streams record no lengths (their comments are
    "-1"): there the positions are learnt while decoding, a seek forward
    decodes up to the target and a seek back restarts at the nearest block
    start met so far. Either way the positions of the blocks decoded are
    checked against what was expected of them.
    """

    def __init__(self, fileobj: Any, max_memory: Optional[int], first_block: int = 1) -> None:
        self._fp = fileobj
        self._max_memory = max_memory
        try:
            self._seekable = bool(fileobj.seekable())
        except (AttributeError, OSError, ValueError):
            self._seekable = False
        self._origin: int = fileobj.tell() if self._seekable else 0
        self._starts: List[_Start] = []  # (offset in the archive, decoded position) of blocks
        # Whether _starts came from the archive's record; None: not read yet.
        self._recorded: Optional[bool] = None
        self._end: Optional[int] = None  # the decoded length, once known
        self.started: List[int] = []  # numbers of the blocks whose decoding began (for the tests)
        self._restart(0, 0, first_block)

    def _restart(self, offset: int, position: int, block: int) -> None:
        """Decodes from the block `block` that the search from `offset` finds."""
        if self._seekable:
            self._fp.seek(self._origin + offset)
        self._decoder = _vesk.Decoder(self._fp, self._max_memory, block)
        self._from = (offset, position, block)
        self._seen = 0  # entries of the decoder's block_starts taken
        self._pos = position

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return self._seekable

    def tell(self) -> int:
        return self._pos

    def readinto(self, b: Any) -> int:
        with memoryview(b) as view, view.cast("B") as target:
            n = self._decoder.readinto(target)
            wanted = len(target)
        self._pos += n
        self._learn()
        if n == 0 and wanted:
            self._reached_end()
        return n

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        if not self._seekable:
            raise io.UnsupportedOperation("the archive's file cannot seek")
        if whence == io.SEEK_SET:
            if offset < 0:
                raise ValueError(f"negative seek position {offset}")
            target = offset
        elif whence == io.SEEK_CUR:
            target = max(0, self._pos + offset)
        elif whence == io.SEEK_END:
            target = max(0, self._length() + offset)
        else:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if target != self._pos:
            self._move(target)
        return self._pos

    def _move(self, target: int) -> None:
        self._read_record()
        if self._end is not None:
            target = min(target, self._end)
        # The last block known to begin at or before the target.
        k = bisect.bisect_right([p for _, p in self._starts], target) - 1
        here = self._starts[k][1] if k >= 0 else 0
        if not here <= self._pos <= target:
            if k >= 0:
                self._restart(self._starts[k][0], here, k + 1)
            else:
                self._restart(0, 0, 1)
        self._skip(target - self._pos)

    def _length(self) -> int:
        self._read_record()
        if self._end is None:
            self._skip(None)
        assert self._end is not None  # reading to the end sets it
        return self._end

    def _skip(self, n: Optional[int]) -> None:
        """Decodes n bytes (None: all) and drops them."""
        scratch = bytearray(_READ_BUFFER)
        while n is None or n > 0:
            with memoryview(scratch) as view:
                got = self.readinto(view if n is None else view[:n])
            if got == 0:
                return
            if n is not None:
                n -= got

    def _read_record(self) -> None:
        """Reads the blocks' positions from the archive, once, where it records them."""
        if self._recorded is not None:
            return
        self._recorded = False
        here = self._fp.tell()
        try:
            self._fp.seek(self._origin)
            blocks = _vesk.list_blocks(self._fp, self._max_memory)
        except (_vesk.Error, MemoryError):
            blocks = None  # reading on raises what is wrong, where it is met
        finally:
            self._fp.seek(here)
        starts = _recorded_starts(blocks) if blocks else None
        if starts is None:
            return
        for i, (learnt, recorded) in enumerate(zip(self._starts, starts)):
            _check_start(i + 1, learnt[1], recorded[1])
        if self._end is not None:
            _check_end(self._end, starts[-1][1])
        self._recorded = True
        self._starts = starts[:-1]
        self._end = starts[-1][1]

    def _learn(self) -> None:
        found = self._decoder.block_starts(self._seen)
        if not found:
            return
        offset, position, block = self._from
        for i, (at, decoded) in enumerate(found):
            number = block + self._seen + i
            self.started.append(number)
            if number <= len(self._starts):
                _check_start(number, position + decoded, self._starts[number - 1][1])
            else:  # the next block: decoding goes on from the last known one
                self._starts.append((offset + at, position + decoded))
        self._seen += len(found)

    def _reached_end(self) -> None:
        if self._end is None:
            self._end = self._pos
        _check_end(self._pos, self._end)


def _recorded_starts(blocks: List[_RawBlock]) -> Optional[List[_Start]]:
    """(offset, decoded position) of every block and, last, of the end, from
    the lengths in the segments' comments; None if some segment records none
    or the offsets show a gap."""
    starts: List[_Start] = []
    position = 0
    offset_in_file: Optional[int] = None  # where the next continuation must begin
    for block_offset, _, _, _, segments in blocks:
        starts.append((block_offset, position))
        for name, comment, _ in segments:
            m = _COMMENT.fullmatch(comment)
            if m is None:
                return None
            length = int(m[1])
            if m[2] is not None:
                at = int(m[2])
                if name or offset_in_file not in (None, at):
                    return None
                offset_in_file = at + length
            else:
                offset_in_file = length
            position += length
    starts.append((blocks[-1][0] + blocks[-1][1], position))
    return starts


def _check_start(block: int, actual: int, expected: int) -> None:
    if actual != expected:
        raise _vesk.Error(f"block {block} begins at byte {actual} of the data, "
                          f"the lengths the archive records put it at byte {expected}")


def _check_end(actual: int, expected: int) -> None:
    if actual != expected:
        raise _vesk.Error(f"the archive holds {actual} bytes, "
                          f"the lengths it records add up to {expected}")


class VeskFile(io.BufferedIOBase):
    """A VESK archive opened for reading or writing, in the manner of lzma.LZMAFile.

    Reading decodes as it goes: only the current block's model and a buffer are
    held, so an archive of any size is read in chunks. Every stored SHA-1 is
    checked when its segment ends; a mismatch raises vesk.Error from the read
    that reaches it (bytes before it have been returned already). When the
    archive's file can seek, so can this one, in both directions: a seek
    decodes from the block that holds the target (see seek), so tarfile and
    the like can read members in any order.

    first_block (reading): the number of the block that the file object's
    data start with, when they are taken from inside a larger archive (as
    for vesk.decompress): its pieces may then continue what came before it,
    and messages count blocks from it.

    Writing makes the archive that `mvesk -LEVEL` (with block_size N > 0,
    `mvesk -LEVEL -bN`) writes for the same data read from standard input.
    """

    def __init__(self, filename: FileArg, mode: BinaryMode = "rb", *, level: int = 2,
                 block_size: int = 0, max_memory: Optional[int] = None,
                 first_block: int = 1) -> None:
        self._fp: Any = None
        self._close_fp = False
        self._encoder: Optional[_vesk.Encoder] = None
        self._reader: Optional[io.BufferedReader] = None
        self._written = 0
        if mode in ("r", "rb"):
            file_mode = "rb"
        elif mode in ("w", "wb", "x", "xb", "a", "ab"):
            file_mode = mode[0] + "b"
        else:
            raise ValueError(f"invalid mode: {mode!r}")
        if file_mode != "rb":  # checked before a file is made
            if level not in _vesk.levels:
                raise ValueError(f"level must be one of {', '.join(map(str, _vesk.levels))}")
            if not 0 <= block_size <= 2147483647:
                raise ValueError("block_size must be 0 (one block) or 1..2147483647")
        if isinstance(filename, (str, bytes, os.PathLike)):
            self._fp = builtins.open(filename, file_mode)
            self._close_fp = True
        elif hasattr(filename, "read" if file_mode == "rb" else "write"):
            self._fp = filename
        else:
            raise TypeError("filename must be a str, bytes or os.PathLike, or a file object")
        try:
            if file_mode == "rb":
                if first_block < 1:
                    raise ValueError("first_block must be at least 1")
                self._reader = io.BufferedReader(
                    _DecodedStream(self._fp, max_memory, first_block), _READ_BUFFER)
            else:
                self._encoder = _vesk.Encoder(self._fp, level, block_size)
        except BaseException:
            if self._close_fp:
                self._fp.close()
            raise
        self._mode = file_mode

    @property
    def closed(self) -> bool:
        return self._fp is None

    @property
    def mode(self) -> str:
        return self._mode

    def close(self) -> None:
        """Finishes the archive (when writing) and closes the file if opened here."""
        if self._fp is None:
            return
        try:
            if self._encoder is not None:
                self._encoder.finish()
        finally:
            fp, self._fp = self._fp, None
            self._encoder = self._reader = None
            if self._close_fp:
                fp.close()

    def fileno(self) -> int:
        self._check_open()
        return int(self._fp.fileno())

    def readable(self) -> bool:
        self._check_open()
        return self._reader is not None

    def writable(self) -> bool:
        self._check_open()
        return self._encoder is not None

    def seekable(self) -> bool:
        """True when reading a file that can seek; seeks go by the blocks (see seek)."""
        return self._reader is not None and self._reader.seekable()

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        """Moves to a position of the decoded data and returns it.

        A seek decodes from the start of the block holding the target, which
        it finds by the lengths that archives of files record; in archives of
        streams, which record none, it decodes forward from the current
        position, or back from the nearest block start read before. A position
        past the end is taken as the end.
        """
        reader = self._check_readable()
        if not reader.seekable():
            raise io.UnsupportedOperation("the archive's file cannot seek")
        return reader.seek(offset, whence)

    def tell(self) -> int:
        """The position in the decoded data (writing: the bytes written so far)."""
        self._check_open()
        if self._reader is not None:
            return self._reader.tell()
        return self._written

    def read(self, size: Optional[int] = -1) -> bytes:
        return self._check_readable().read(size)

    def read1(self, size: int = -1) -> bytes:
        return self._check_readable().read1(size)

    def readinto(self, b: Any) -> int:
        return self._check_readable().readinto(b)

    def readline(self, size: Optional[int] = -1) -> bytes:
        return self._check_readable().readline(size)

    def peek(self, size: int = 0) -> bytes:
        return self._check_readable().peek(size)

    def write(self, data: Buffer) -> int:  # type: ignore[override]
        """Compresses data (a bytes-like object) and returns its length in bytes."""
        self._check_open()
        if self._encoder is None:
            raise io.UnsupportedOperation("File not open for writing")
        with memoryview(data) as view:
            self._encoder.write(view)
            self._written += view.nbytes
            return view.nbytes

    def flush(self) -> None:
        """Passes the bytes coded so far to the file; the archive goes on."""
        self._check_open()
        if self._encoder is not None:
            self._encoder.flush()
            self._fp.flush()

    def _check_open(self) -> None:
        if self._fp is None:
            raise ValueError("I/O operation on closed file")

    def _check_readable(self) -> io.BufferedReader:
        self._check_open()
        if self._reader is None:
            raise io.UnsupportedOperation("File not open for reading")
        return self._reader


@overload
def open(filename: FileArg, mode: BinaryMode = "rb", *, level: int = 2, block_size: int = 0,
         max_memory: Optional[int] = None, encoding: None = None, errors: None = None,
         newline: None = None) -> "VeskFile": ...


@overload
def open(filename: FileArg, mode: TextMode, *, level: int = 2, block_size: int = 0,
         max_memory: Optional[int] = None, encoding: Optional[str] = None,
         errors: Optional[str] = None, newline: Optional[str] = None) -> io.TextIOWrapper: ...


def open(filename: FileArg, mode: str = "rb", *, level: int = 2, block_size: int = 0,
         max_memory: Optional[int] = None, encoding: Optional[str] = None,
         errors: Optional[str] = None,
         newline: Optional[str] = None) -> Union["VeskFile", io.TextIOWrapper]:
    """Opens a VESK archive in binary ("rb", "wb", "xb", "ab") or text ("rt", ...) mode.

    filename is a path or a file object. level and block_size apply to
    writing, max_memory (bytes a block's model may need) to reading. Appending
    adds blocks after what the file holds, which is still one valid archive.
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"invalid mode: {mode!r}")
        binary = VeskFile(filename, cast(BinaryMode, mode.replace("t", "")), level=level,
                          block_size=block_size, max_memory=max_memory)
        return io.TextIOWrapper(cast(BinaryIO, binary), encoding, errors, newline)
    if encoding is not None or errors is not None or newline is not None:
        raise ValueError("encoding, errors and newline are for text mode only")
    return VeskFile(filename, cast(BinaryMode, mode), level=level, block_size=block_size,
                    max_memory=max_memory)
