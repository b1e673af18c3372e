"""Compression to and from VESK archives.

VESK compresses by context mixing. An archive is a sequence of blocks; every
block carries the model that coded it and decodes on its own, which is what
lets the blocks of one file be compressed on many machines
(see vesk.distributed).

    compress(data, level=2)          -> an archive, as bytes
    decompress(data, max_memory=None, first_block=1)
                                      -> the data, every stored SHA-1 checked
    open(path, "rb" / "wb", level=2) -> a file object that streams and seeks
    compressobj(), decompressobj()   -> objects that code data piece by piece
    compress_block(data, ...)         -> one slice of a file as one block
    list_blocks(archive)              -> the blocks, without decoding them
    decompressed_size(archive)        -> the size the segments state, or None
    compress_bound(size, level)       -> a buffer size that always holds the archive
    levels, level_memory(level)       -> the built-in levels, the memory each needs

Importing vesk registers the archive format "vesktar" with shutil (a tar
archive in a VESK archive, suffix .tar.vesk): shutil.make_archive(base,
"vesktar", root_dir) and shutil.unpack_archive("x.tar.vesk", dest).

With fsspec installed, importing vesk registers the compression "vesk" with
it, inferred from the suffix ".vesk": fsspec.open("data.csv.vesk", "rt",
compression="infer") reads the data, and dask's readers take
compression="vesk" (see vesk.dask for reading an archive block by block).

Bad or damaged archives raise vesk.Error (a ValueError); a block whose model
needs more memory than max_memory, or than can be had, raises MemoryError.
Coding releases the GIL, so threads compress in parallel.
"""

import builtins
import os
from typing import IO, Any, List, NamedTuple, Optional, Union

from . import _shutil, _vesk
from ._file import BinaryMode, Buffer, VeskFile, open
from ._objects import Compressor, Decompressor, compressobj, decompressobj
from ._version import __version__

Error = _vesk.Error
Error.__module__ = "vesk"
CutError = _vesk.CutError
CutError.__module__ = "vesk"

#: The built-in compression levels, from the fastest to the strongest.
levels = _vesk.levels

__all__ = [
    "Error", "CutError", "levels", "Block", "Segment", "VeskFile", "open", "compress", "decompress",
    "compress_block", "list_blocks", "Compressor", "Decompressor", "compressobj",
    "decompressobj", "decompressed_size", "compress_bound", "level_memory",
]


def compress(data: Buffer, level: int = 2, block_size: int = 0) -> bytes:
    """Compresses a bytes-like object into an archive.

    The archive is the one that `mvesk -LEVEL` writes for the same data read
    from standard input (with block_size N > 0, `mvesk -LEVEL -bN`): a locator
    tag and blocks of one segment each, storing the SHA-1 of the segment's
    bytes. level is one of vesk.levels (the first the fastest, the last the
    strongest); block_size 0 makes one block.
    """
    return _vesk.compress(data, level, block_size)


def decompress(data: Buffer, max_memory: Optional[int] = None, first_block: int = 1) -> bytes:
    """Returns everything an archive holds, in order, checking every stored SHA-1.

    Bytes around the blocks are skipped. Raises vesk.Error when no block is
    found, a block is damaged, or a piece of a file is missing or out of
    order (the message names the block, counting from first_block), and
    MemoryError when a block's model needs more than max_memory bytes.
    data may be blocks taken out of a larger archive (see Block): first_block
    is then the number of their first block there, and a first block that
    continues a file is taken where it says it belongs.
    """
    if first_block < 1:
        raise ValueError("first_block must be at least 1")
    return _vesk.decompress(data, max_memory, first_block)


def compress_block(data: Buffer, level: int = 2, name: Union[str, bytes, None] = None,
                   offset: int = 0) -> bytes:
    """Compresses one slice of a file into the bytes mvesk writes for that slice.

    The result is a locator tag and one block with one segment: for the slice
    that starts the file (offset 0) the segment is named `name` (str or bytes,
    the path as the user gave it) with the slice's length as comment; a slice
    that starts at offset > 0 has no name and the comment "LENGTH+OFFSET". The
    segment stores the SHA-1 of data. Concatenating the blocks of every slice
    in order gives the archive of `mvesk -LEVEL -bBLOCKSIZE` for the file.
    """
    return _vesk.compress_block(data, level, _name_bytes(name), offset)


class Segment(NamedTuple):
    """One stored item of a block."""
    name: str        # "" when none is stored
    comment: str
    checksum: Optional[bytes]  # the stored SHA-1 (20 bytes), or None


class Block(NamedTuple):
    """One block of an archive, as found without decoding it.

    The archive's bytes offset .. offset+length-1 hold the block (and any
    bytes before it since the previous block) and form an archive of their own;
    decompress(those bytes, first_block=N) decodes the N-th block (from 1).
    """
    offset: int
    length: int
    level: int       # the built-in level (of vesk.levels) the block uses, 0 for another
    memory: int      # bytes its model needs to decode
    segments: List[Segment]


def list_blocks(archive: Union[Buffer, str, "os.PathLike[str]", IO[bytes]],
                max_memory: Optional[int] = None) -> List[Block]:
    """Lists the blocks of an archive given as bytes, a path or a binary file.

    Coded data is skipped, never decoded, so a large archive is listed at the
    speed it is read; each block's model description is read and checked but
    no model is built, and a block needing more than max_memory bytes raises
    MemoryError. Damage to the structure, and a piece of a file that is not
    where mvesk's comments place it (a block lost or out of order), raise
    vesk.Error naming the block.
    """
    if isinstance(archive, (str, os.PathLike)):
        with builtins.open(archive, "rb") as f:
            raw = _vesk.list_blocks(f, max_memory)
    else:
        raw = _vesk.list_blocks(archive, max_memory)
    return [Block(offset, length, level, memory,
                  [Segment(os.fsdecode(n), os.fsdecode(c), s) for n, c, s in segments])
            for offset, length, level, memory, segments in raw]


def decompressed_size(archive: Buffer) -> Optional[int]:
    """The bytes an archive (a bytes-like object) decompresses to, without decoding.

    The lengths its segments state are added up, as archives of mvesk's named
    files state them; None when some segment states none (vesk.compress and
    the stream writers state none). Damage to the structure, and a block lost
    or out of order between the pieces of a file, raise vesk.Error.
    """
    return _vesk.decompressed_size(archive)


def compress_bound(size: int, level: int = 2, block_size: int = 0) -> int:
    """The largest archive vesk.compress (or compressobj, or open "wb") can make of size bytes.

    It is the coder's worst case, which the format does not cap: about 16
    bytes per input byte, where real data take a fraction of one. A buffer of
    this size always holds the archive.
    """
    return _vesk.compress_bound(size, level, block_size)


def level_memory(level: int) -> int:
    """The bytes a block of built-in level `level` needs, to compress or to decompress."""
    return _vesk.level_memory(level)


def _name_bytes(name: Union[str, bytes, None]) -> bytes:
    if name is None:
        return b""
    return os.fsencode(name)


def _fsspec_file(infile: IO[bytes], mode: BinaryMode = "rb", **kwargs: Any) -> VeskFile:
    """fsspec's compression hook: the archive in the open file infile, as a VeskFile."""
    return VeskFile(infile, mode, **kwargs)


def _register_with_fsspec() -> None:
    try:
        import fsspec.compression  # type: ignore[import]
    except ImportError:
        return
    # force: importing the package again (a reload) registers it again.
    fsspec.compression.register_compression("vesk", _fsspec_file, "vesk", force=True)


_register_with_fsspec()
_shutil.register()
