"""vesk.compressobj and vesk.decompressobj, which code data piece by piece."""

import pytest

import vesk
from conftest import sample

LEVEL1_MEMORY = 37752151  # bytes the level 1 model needs
TAG = bytes([0x37, 0x6B, 0x53, 0x74, 0xA0, 0x31, 0x83, 0xD3, 0x8C, 0xB2, 0x28, 0xB0, 0xD3])


def pieces(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


def compress_in(data, size, level=1, block_size=0):
    c = vesk.compressobj(level, block_size)
    out = b"".join(c.compress(p) for p in pieces(data, size))
    return out + c.flush()


def decompress_in(archive, size, max_length=-1, **kw):
    """Feeds archive in pieces, then b"" (the input's end); checks max_length."""
    d = vesk.decompressobj(**kw)
    out = []
    for p in pieces(archive, size) + [b""]:
        out.append(d.decompress(p, max_length))
        while not d.needs_input and not d.eof:
            out.append(d.decompress(b"", max_length))
    assert max_length < 0 or max(map(len, out)) <= max_length
    return b"".join(out), d


@pytest.mark.parametrize("size,level,block_size",
                         [(150000, 1, 0), (150000, 1, 40000), (80000, 1, 40000), (0, 1, 0),
                          (3000, 2, 1000)])
def test_round_trip_in_pieces_matches_compress(size, level, block_size):
    data = sample(size, seed=size + block_size)
    expected = vesk.compress(data, level, block_size)
    for piece in (1, 7, 65536):
        assert compress_in(data, piece, level, block_size) == expected, piece
        out, d = decompress_in(expected, piece)
        assert out == data, piece
        assert d.eof and d.unused_data == b""
    # Output limited per call: never more than asked, and all of it in the end.
    out, d = decompress_in(expected, len(expected) + 1, max_length=999)
    assert out == data and d.eof


def test_output_comes_as_it_is_decoded():
    # Not a block at a time: half of a one-block archive gives most of the
    # first half of its data, and the end of a block is not the end.
    data = sample(200000)
    archive = vesk.compress(data, 1)
    d = vesk.decompressobj()
    first = d.decompress(archive[:len(archive) // 2])
    assert len(first) > len(data) // 4 and data.startswith(first)
    rest = d.decompress(archive[len(archive) // 2:])
    assert first + rest == data and not d.eof and d.needs_input
    assert d.decompress(b"") == b"" and d.eof


def test_limited_output_says_when_more_is_ready():
    data = sample(100000)
    d = vesk.decompressobj()
    first = d.decompress(vesk.compress(data, 1, 30000), 5000)
    assert first == data[:5000] and not d.needs_input and not d.eof
    rest = [d.decompress(b"", 30000) for _ in range(4)]
    # All of it is out, but only the input's end can say the archive is whole.
    assert first + b"".join(rest) == data and not d.eof and d.needs_input
    assert d.decompress(b"") == b"" and d.eof
    with pytest.raises(EOFError, match="Already at end"):
        d.decompress(b"")


def test_what_follows_an_archive():
    data = sample(5000)
    archive = vesk.compress(data, 1, 2000)
    # Bytes after the last block that hold no block are left over, handed
    # back once the input has ended; the object then takes nothing more.
    for tail_pieces in ([b"trailing junk"], [TAG[:3], b"x junk"], [b"ju", b"nk"]):
        for end in ("flush", "empty"):
            d = vesk.decompressobj()
            assert d.decompress(archive) == data and not d.eof and d.unused_data == b""
            for p in tail_pieces:
                assert d.decompress(p) == b""
            assert not d.eof and d.unused_data == b""
            assert (d.flush() if end == "flush" else d.decompress(b"")) == b""
            assert d.eof and d.unused_data == b"".join(tail_pieces)
            with pytest.raises(EOFError):
                d.decompress(b"more")
            with pytest.raises(EOFError):
                d.flush()
    # Another archive (its tag) or a block without a tag continues it.
    other = sample(3000, seed=2)
    no_tag = vesk.compress(other, 1)[len(TAG):]
    for follow in (vesk.compress(other, 1), no_tag):
        out, d = decompress_in(archive + follow, 7)
        assert out == data + other and d.eof and d.unused_data == b""
    assert decompress_in(no_tag, 1)[0] == other  # a stream may begin without the tag
    # The beginning of a tag may still become a block: ending there is a cut.
    d = vesk.decompressobj()
    assert d.decompress(archive + TAG[:5]) == data
    assert not d.eof and d.needs_input and d.unused_data == b""
    with pytest.raises(vesk.CutError, match="block 4: archive cut at the start of a block"):
        d.decompress(b"")
    # Bytes before the first block are skipped, as every reader skips them.
    junk = b"junk" + b"\0\0\0\0\xfe\xff" * 500 + TAG[:5] + b"vSK"  # like a block's end, a tag's start
    for before in (b"junk before", junk):
        out, d = decompress_in(before + archive, 3)
        assert out == data and d.eof


def test_damaged_and_cut_archives():
    data = sample(3000)
    archive = vesk.compress(data, 1, 1000)
    blocks = vesk.list_blocks(archive)
    end2 = blocks[1].offset + blocks[1].length
    level2 = archive.index(b"vSK", blocks[1].offset) + 3
    for at, value, message in ((end2 - 2, archive[end2 - 2] ^ 1, "block 2: checksum mismatch"),
                               (level2, 2, "block 2: unsupported VESK level")):
        damaged = bytearray(archive)
        damaged[at] = value
        d = vesk.decompressobj()
        with pytest.raises(vesk.Error, match=message) as raised:
            for p in pieces(bytes(damaged), 100):
                d.decompress(p)
        assert not isinstance(raised.value, EOFError)
        with pytest.raises(vesk.Error, match=message):  # and again
            d.decompress(b"")
        assert not d.eof
    # A cut archive hands out a correct beginning, then says it is cut once
    # the input ends: EOFError for code written for other decompressors,
    # vesk.Error for code that reads archives whole.
    for cut in (end2 - 1, end2 - 21, blocks[1].offset + 40, len(archive) - 1):
        for end in ("flush", "empty"):
            d = vesk.decompressobj()
            got = b"".join(d.decompress(p) for p in pieces(archive[:cut], 50))
            assert data.startswith(got) and not d.eof
            with pytest.raises(vesk.CutError, match=r"block \d: archive cut short") as raised:
                d.flush() if end == "flush" else d.decompress(b"")
            assert isinstance(raised.value, EOFError) and isinstance(raised.value, vesk.Error)
    # A lost block: the pieces' offsets show the hole, as vesk.decompress finds it.
    slices = [vesk.compress_block(data[i:i + 600], 1, "f", i) for i in range(0, 3000, 600)]
    for holed in (slices[:2] + slices[3:], slices[:1] + slices[2:3] + slices[1:2] + slices[3:]):
        d = vesk.decompressobj()
        with pytest.raises(vesk.Error, match="missing or out of order"):
            d.decompress(b"".join(holed))
            d.flush()
        assert not d.eof


def test_memory_limit_and_arguments():
    archive = vesk.compress(sample(1000), 1)
    assert vesk.decompressobj(max_memory=LEVEL1_MEMORY).decompress(archive) == sample(1000)
    with pytest.raises(MemoryError, match="block 1 needs more memory than allowed"):
        vesk.decompressobj(max_memory=LEVEL1_MEMORY - 1).decompress(archive)
    with pytest.raises(ValueError):
        vesk.decompressobj(max_memory=-1)
    for bad in ((0, 0), (max(vesk.levels) + 1, 0), (1, -1)):
        with pytest.raises(ValueError):
            vesk.compressobj(*bad)
    c = vesk.compressobj(1)
    c.compress(b"abc")
    c.flush()
    with pytest.raises(ValueError, match="flushed"):
        c.compress(b"x")
    with pytest.raises(ValueError, match="Repeated call"):
        c.flush()
    with pytest.raises(TypeError):
        c.compress("text is not bytes")


def test_sizes_without_decoding(tmp_path):
    data = sample(30000)
    for level in vesk.levels:
        for size in (0, 1, 5000):
            archive = vesk.compress(data[:size], level)
            assert len(archive) <= vesk.compress_bound(size, level)
        assert vesk.level_memory(level) == vesk.list_blocks(vesk.compress(b"", level))[0].memory
    assert vesk.compress_bound(9000, 1, 3000) == 3 * vesk.compress_bound(3000, 1)
    # Slices stored as mvesk stores a file's blocks state their lengths.
    slices = b"".join(vesk.compress_block(data[i:i + 7000], 1, "f", i)
                      for i in range(0, len(data), 7000))
    assert vesk.decompressed_size(slices) == len(data) == len(vesk.decompress(slices))
    assert vesk.decompressed_size(vesk.compress(data, 1)) is None
    with pytest.raises(vesk.Error):
        vesk.decompressed_size(b"no archive here" + slices[len(TAG):])
    for bad in (0, max(vesk.levels) + 1):
        with pytest.raises(ValueError):
            vesk.compress_bound(1, bad)
        with pytest.raises(ValueError):
            vesk.level_memory(bad)
