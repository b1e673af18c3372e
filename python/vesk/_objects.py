"""Incremental compression and decompression, in the manner of lzma's objects."""

from typing import Optional

from . import _vesk

Compressor = _vesk.Compressor
Compressor.__module__ = "vesk"
Compressor.__doc__ = """Compresses data handed in piece by piece.

compress(data) returns the archive bytes made so far (often none: output
comes as the coder produces it), flush() ends the archive and returns the
rest; the object takes nothing after it. All pieces together are the archive
that vesk.compress makes for the whole data, byte for byte.
"""

Decompressor = _vesk.Decompressor
Decompressor.__module__ = "vesk"
Decompressor.__doc__ = """Decompresses an archive handed in piece by piece.

decompress(data, max_length=-1) returns up to max_length decoded bytes (all
that can be had when negative) and keeps the rest of the input. A block is
decoded once the whole of it has arrived, and every stored SHA-1 is checked
at the end of its segment; bytes before the first block are skipped.

eof is True when the input so far ends just after a block and all its output
has been returned: an archive may go on with more blocks, so more input then
continues it. Bytes after a block that cannot begin another one end the
archive for good: they are unused_data, eof stays True and further calls
raise EOFError. needs_input is False while output can be had without more
input (after a call that max_length cut short).
"""


def compressobj(level: int = 2, block_size: int = 0) -> Compressor:
    """A Compressor for the archive vesk.compress(data, level, block_size) makes."""
    return Compressor(level, block_size)


def decompressobj(max_memory: Optional[int] = None) -> Decompressor:
    """A Decompressor; max_memory bounds the bytes a block's model may need."""
    return Decompressor(max_memory)
