"""What the tasks of a distributed run do on the workers (and the listing, also on the client).

Each function is pure: run again elsewhere after a worker dies, it gives the
same bytes.
"""

import vesk
from vesk import _vesk

from ._places import _opened, _read_slice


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


def _check_length(shown, offset, length, got):
    if got != length:
        raise OSError(f"{shown}: {offset + got} bytes where {offset + length} were planned: "
                      "the file changed while it was compressed")
