"""Finding the blocks of an archive from their headers alone, in a few byte ranges.

An archive does not record where its blocks start: a full listing reads it
from end to end. An archive that the program wrote for one file (or that
vesk.dask's writers wrote) says more than that, though: every block starts
with the locator tag, the first one's segment is commented with the block
size B, and every later one with "LENGTH+OFFSET", its place in the file. So
the last block, found by searching back from the archive's end, tells the
file's length and so the number of blocks; the blocks compress at similar
ratios, so block k lies near (k - 1) / (n - 1) of the way to the last one; a
window around each guess (a 32nd of the blocks' average size on either side),
widened where the tag is not in it, finds it. Only the windows are read.

Each block found must carry the model description of the first block, have
no name, and say the offset the chain of blocks expects; any other archive,
or any doubt (a block not found, blocks out of order), gives None, and the
caller lists the archive whole, which also names what is wrong.
"""

import re

import vesk

TAG = bytes.fromhex("376b5374a03183d38cb228b0d3") + b"vSK"
WINDOW = 1 << 16   # bytes read at the end of an archive, at first, for its last block
WHOLE = 1 << 20    # an archive up to this size is read in one range
ROOM = 1 << 10     # bytes past a window for a header that starts near its end
_COMMENT = re.compile(rb"^([0-9]+)(?:\+([0-9]+))?$")
_builtin = {}      # a built-in level's description -> the memory its model needs


class Head:
    """What the start of a block says: its model description, name and comment."""

    def __init__(self, description, name, comment):
        self.description = description
        self.name = name
        m = _COMMENT.match(comment)
        self.length = None if m is None else int(m.group(1))
        self.offset = None if m is None else (int(m.group(2)) if m.group(2) else None)


def parse(buf, pos):
    """The Head of a block whose tag stands at buf[pos], or None if it is not
    whole in buf or is not a block's start."""
    p = pos + len(TAG)
    if buf[p:p + 2] != b"\x01\x01" or p + 4 > len(buf):
        return None
    hsize = buf[p + 2] | buf[p + 3] << 8
    end = p + 4 + hsize
    description = bytes(buf[p + 2:end])
    if end >= len(buf) or buf[end] != 0x01:
        return None
    name_end = buf.find(b"\0", end + 1)
    comment_end = buf.find(b"\0", name_end + 1) if name_end >= 0 else -1
    if comment_end < 0 or comment_end + 1 >= len(buf) or buf[comment_end + 1] != 0:
        return None
    return Head(description, bytes(buf[end + 1:name_end]), bytes(buf[name_end + 1:comment_end]))


def scan(buf, base, heads):
    """Adds the Head of every block start in buf (which begins at archive byte base)."""
    pos = buf.find(TAG)
    while pos >= 0:
        head = parse(buf, pos)
        if head is not None:
            heads[base + pos] = head
        pos = buf.find(TAG, pos + 1)


def memory_of(description):
    """The memory a built-in model needs, None for a description of another model."""
    if not _builtin:
        for level in vesk.levels:
            block = vesk.compress_block(b"", level)
            heads = {}
            scan(block, 0, heads)
            _builtin[heads[0].description] = vesk.list_blocks(block)[0].memory
    return _builtin.get(description)


def plan(fs, path, max_memory, window=WINDOW, whole=WHOLE):
    """[(offset, length, start)] of every block, with the memory each needs, or None.

    Raises MemoryError as a listing does for a block needing more than
    max_memory.
    """
    size = fs.size(path)
    heads = {}

    def read(ranges):
        ranges = [(max(0, a), min(size, b)) for a, b in ranges]
        ranges = [(a, b) for a, b in ranges if a < b]
        if not ranges:
            return
        for (a, _), buf in zip(ranges, fs.cat_ranges([path] * len(ranges),
                                                      [a for a, _ in ranges],
                                                      [b for _, b in ranges])):
            scan(buf, a, heads)

    read([(0, size if size <= whole else window)])
    first = heads.get(0)
    if first is None or first.length is None or first.offset is not None:
        return None
    memory = memory_of(first.description)
    if memory is None:
        return None
    if max_memory is not None and memory > max_memory:
        raise MemoryError("block 1 needs more memory than allowed")
    block = first.length

    # The last block: the last block start, searched back from the end.
    span = window
    if size > whole:
        read([(size - span, size)])
    else:
        span = size
    while True:
        last = max(heads)
        if last >= size - span or span >= size:
            break
        read([(size - 2 * span, size - span + ROOM)])
        span *= 2
    if last == 0:
        return [(0, size, 0)], memory
    tail = heads[last]
    if tail.offset is None or not block or tail.offset % block or \
            not 0 < tail.length <= block or tail.name:
        return None
    count = tail.offset // block + 1

    # The blocks between, near where similar ratios place them.
    half = max(256, last // (count - 1) // 32)
    everything = size <= whole
    while True:
        where = _placed(heads, block, count)
        if where is None:
            return None
        missing = [k for k in range(count) if k not in where]
        if not missing:
            break
        if everything:
            return None  # not there at all
        if 2 * half * len(missing) >= size // 2:
            read([(0, size)])
            everything = True
            continue
        guesses = [_guess(where, k) for k in missing]
        read([(g - half, g + half + ROOM) for g in guesses])
        half *= 4
    positions = [where[k] for k in range(count)]
    if any(a >= b for a, b in zip(positions, positions[1:])) or \
            any(heads[p].description != first.description for p in positions):
        return None
    ends = positions[1:] + [size]
    return [(a, b - a, k * block) for k, (a, b) in enumerate(zip(positions, ends))], memory


def _guess(where, k):
    """Where block k probably starts: between the nearest blocks found on either
    side, as far as its number places it."""
    below = max(j for j in where if j < k)
    above = min(j for j in where if j > k)
    a, b = where[below], where[above]
    return a + (b - a) * (k - below) // (above - below)


def _placed(heads, block, count):
    """Block number -> archive position of every block start seen, or None when one
    was seen that is no block of this file's chain, or two say the same place."""
    where = {}
    for pos, head in heads.items():
        if pos == 0:
            where[0] = 0
            continue
        if head.name or head.offset is None or head.offset % block:
            return None
        k = head.offset // block
        if not 0 < k < count or (k < count - 1 and head.length != block) or k in where:
            return None
        where[k] = pos
    return where
