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
that can be had when negative) as soon as the model has decoded them, and
keeps the rest of the input; memory is the block's model and the pieces
handed in, not the block. Every stored SHA-1 is checked at the end of its
segment, and the pieces' places as vesk.decompress checks them: a failure is
raised (vesk.Error) by the call that reaches it, after earlier calls may have
returned bytes of the failing segment. Bytes before the first block are
skipped.

The format has no end-of-archive mark, so the end of a block is not the end:
another block may follow. The caller says where the input ends, with flush()
(which returns all the output left) or with decompress(b"") when no output
is pending (needs_input is True), which is what a loop reading a file to its
end passes last. Then eof turns True if the archive ended whole; one that
ends inside a block raises vesk.CutError (an EOFError and a vesk.Error).
unused_data is then the bytes after the last block that hold no block;
further calls raise EOFError. needs_input is False while output can be had
without more input (after a call that max_length cut short); decompress(b"")
then only hands out that output.
"""


def compressobj(level: int = 2, block_size: int = 0) -> Compressor:
    """A Compressor for the archive vesk.compress(data, level, block_size) makes."""
    return Compressor(level, block_size)


def decompressobj(max_memory: Optional[int] = None) -> Decompressor:
    """A Decompressor; max_memory bounds the bytes a block's model may need."""
    return Decompressor(max_memory)
