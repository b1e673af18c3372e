"""The package's calls against mvesk's own archives, and its errors."""

import hashlib
import io
import os
import random
import threading
import time

import pytest

import vesk
from conftest import sample

LEVEL1_MEMORY = 37752151  # bytes the level 1 model needs


@pytest.mark.parametrize("level,size", [(1, 0), (1, 1), (1, 30000), (2, 5000), (3, 2000)])
def test_round_trip_through_every_entry_point(level, size, tmp_path):
    data = sample(size, seed=size)
    archive = vesk.compress(data, level)
    assert vesk.decompress(archive) == data
    path = tmp_path / "a.vesk"
    with vesk.open(path, "wb", level=level) as f:
        for i in range(0, size, 4096):
            assert f.write(data[i:i + 4096]) == len(data[i:i + 4096])
    assert path.read_bytes() == archive
    with vesk.open(path) as f:
        chunks = iter(lambda: f.read(1000), b"")
        assert b"".join(chunks) == data


@pytest.mark.parametrize("size,block_size", [(2500, 0), (2500, 1000), (2000, 1000), (0, 1000)])
def test_compress_equals_mvesk_on_standard_input(size, block_size, mvesk, tmp_path):
    # Includes the awkward shapes: a last block that is full is followed by an
    # empty one, and empty data still makes a block.
    data = sample(size)
    args = ["-1"] + ([f"-b{block_size}"] if block_size else [])
    expected = mvesk(args, tmp_path, stdin=data)
    assert vesk.compress(data, 1, block_size) == expected
    with vesk.open(tmp_path / "s.vesk", "wb", level=1, block_size=block_size) as f:
        for i in range(0, size, 333):
            f.write(data[i:i + 333])
    assert (tmp_path / "s.vesk").read_bytes() == expected
    assert vesk.decompress(expected) == data


def test_blocks_of_slices_equal_mvesk_archive_of_the_file(mvesk, tmp_path):
    data = sample(2500)
    (tmp_path / "in.txt").write_bytes(data)
    mvesk(["-1", "-b1000", "-k", "in.txt"], tmp_path)
    expected = (tmp_path / "in.txt.vesk").read_bytes()
    blocks = [vesk.compress_block(data[i:i + 1000], level=1, name="in.txt", offset=i)
              for i in range(0, 2500, 1000)]
    assert b"".join(blocks) == expected

    listed = vesk.list_blocks(expected)
    assert [(b.offset, b.length) for b in listed] == \
        [(sum(map(len, blocks[:i])), len(blocks[i])) for i in range(3)]
    assert [b.level for b in listed] == [1, 1, 1]
    assert [b.memory for b in listed] == [LEVEL1_MEMORY] * 3
    assert [[(s.name, s.comment) for s in b.segments] for b in listed] == \
        [[("in.txt", "1000")], [("", "1000+1000")], [("", "500+2000")]]
    assert [b.segments[0].checksum for b in listed] == \
        [hashlib.sha1(data[i:i + 1000]).digest() for i in range(0, 2500, 1000)]
    # Each block's bytes are an archive of their own; paths and file objects list alike.
    for i, (b, start) in enumerate(zip(listed, (0, 1000, 2000)), 1):
        assert vesk.decompress(expected[b.offset:b.offset + b.length], first_block=i) == \
            data[start:start + 1000]
    assert vesk.list_blocks(tmp_path / "in.txt.vesk") == listed
    assert vesk.list_blocks(io.BytesIO(expected)) == listed


def test_empty_slice_and_names_as_given():
    block = vesk.compress_block(b"", level=1, name=b"dir/\xffname", offset=0)
    (b,) = vesk.list_blocks(block)
    assert b.segments == [vesk.Segment(os.fsdecode(b"dir/\xffname"), "0",
                                       hashlib.sha1(b"").digest())]
    assert vesk.decompress(block) == b""


def test_streaming_reader_works_line_by_line_and_in_text_mode(tmp_path):
    lines = [f"line {i} {'x' * (i % 50)}\n" for i in range(2000)]
    text = "".join(lines)
    path = tmp_path / "t.vesk"
    with vesk.open(path, "wt", level=1, block_size=7000, encoding="utf-8") as f:
        f.write(text)
    assert len(vesk.list_blocks(path)) > 1
    with vesk.open(path, "rb") as f:
        assert f.readline() == lines[0].encode()
        assert f.peek(1)[:1] == b"l"
        assert list(f) == [line.encode() for line in lines[1:]]
        assert f.read() == b""
    with vesk.open(path, "rt", encoding="utf-8") as f:
        assert f.read() == text
    # Appending adds blocks after the archive; the whole is still one archive.
    with vesk.open(path, "ab", level=1) as f:
        f.write(b"more")
    assert vesk.decompress(path.read_bytes()) == text.encode() + b"more"


def test_both_directions_stream_in_chunks():
    noise = random.Random(9).randbytes(2_500_000)  # the archive is as large
    written = io.BytesIO()
    with vesk.open(written, "wb", level=1) as f:
        f.write(noise)
        # Most of the archive has gone to the file before it is finished.
        assert len(written.getvalue()) >= (1 << 20)
    archive = io.BytesIO(written.getvalue())
    assert archive.getvalue() == vesk.compress(noise, 1)
    with vesk.open(archive) as f:
        assert f.read(1000) == noise[:1000]
        # Only the first chunk of the archive has been read from the file.
        assert archive.tell() <= (1 << 20) < len(archive.getvalue()) // 2
        assert f.read() == noise[1000:]


def test_file_objects_in_both_directions():
    buf = io.BytesIO()
    with vesk.open(buf, "wb", level=1, block_size=100) as f:
        f.write(bytearray(b"abc" * 100))
        f.write(memoryview(b"xyz" * 10))
    assert not buf.closed  # not ours to close
    assert vesk.decompress(buf.getvalue()) == b"abc" * 100 + b"xyz" * 10
    buf.seek(0)
    with vesk.open(buf) as f:
        out = bytearray(64)
        assert f.readinto(out) == 64 and bytes(out) == (b"abc" * 100)[:64]


def archive_of_blocks(n=3, size=1000):
    data = sample(n * size)
    archive = vesk.compress(data, 1, size)
    return data, archive, vesk.list_blocks(archive)


def with_byte(archive, at, value):
    b = bytearray(archive)
    b[at] = value
    return bytes(b)


def test_damage_is_reported_with_the_block():
    data, archive, blocks = archive_of_blocks()
    second = blocks[1]
    end = second.offset + second.length          # one past its 0xFF
    cases = [
        # a stored SHA-1 byte: the data decodes, the check fails
        (with_byte(archive, end - 2, archive[end - 2] ^ 1), "block 2: checksum mismatch"),
        # the format level byte right after the magic
        (with_byte(archive, archive.index(b"vSK", second.offset) + 3, 2),
         "block 2: unsupported VESK level"),
        # the end-of-block marker
        (with_byte(archive, end - 1, 7), "block 2: missing segment or end of block"),
        # cut inside the second block's coded data
        (archive[:second.offset + second.length // 2], "block 2: "),
        # cut inside the first block's trailer
        (archive[:blocks[0].length - 5], "block 1: "),
    ]
    for damaged, message in cases:
        with pytest.raises(vesk.Error, match=message):
            vesk.decompress(damaged)
    # Coded data changed in the middle: whatever the model makes of it, the
    # failure is reported (as corruption or as a checksum mismatch), not crashed on.
    middle = second.offset + second.length // 2
    for bit in range(8):
        with pytest.raises(vesk.Error, match="block 2"):
            vesk.decompress(with_byte(archive, middle, archive[middle] ^ (1 << bit)))


@pytest.mark.parametrize("data", [b"", b"no archive here", sample(500)])
def test_no_block_found(data):
    with pytest.raises(vesk.Error, match="no archive found"):
        vesk.decompress(data)
    assert vesk.list_blocks(data) == []


def test_streaming_read_of_a_damaged_archive_fails_and_stays_failed(tmp_path):
    data, archive, blocks = archive_of_blocks()
    end = blocks[1].offset + blocks[1].length
    path = tmp_path / "bad.vesk"
    path.write_bytes(with_byte(archive, end - 2, archive[end - 2] ^ 1))
    with vesk.open(path) as f:
        assert f.read(1000) == data[:1000]   # the first block is fine
        with pytest.raises(vesk.Error, match="block 2: checksum mismatch"):
            f.read()
        with pytest.raises(vesk.Error):
            f.read(1)


def test_every_reader_fails_on_a_lost_block_damage_between_blocks_or_a_cut(tmp_path):
    # mvesk's archive of a file in four blocks: a named piece, then pieces
    # whose comments say where in the file they begin.
    data = sample(4000)
    blocks = [vesk.compress_block(data[i:i + 1000], level=1, name="f", offset=i)
              for i in range(0, 4000, 1000)]
    archive = b"".join(blocks)
    second = len(blocks[0])
    hole = "a block is missing or out of order"
    cases = [
        (b"".join([blocks[0], blocks[2], blocks[3]]),
         f"block 2: a piece of its file at offset 2000 follows what ends at offset 1000: {hole}"),
        (b"".join([blocks[0], blocks[2], blocks[1], blocks[3]]), "block 2: .*offset 2000"),
        (b"".join(blocks[1:]), f"block 1: .*offset 1000 follows what ends at offset 0: {hole}"),
        (with_byte(archive, second + 14, archive[second + 14] ^ 1),
         "block 2: locator tag not followed by a block header"),
        (with_byte(archive, second + 5, archive[second + 5] ^ 8),
         "block 2: block behind a damaged locator tag"),
        (archive[:second + 6], "block 2: archive cut at the start of a block"),
    ]
    path = tmp_path / "bad.vesk"
    for damaged, message in cases:
        with pytest.raises(vesk.Error, match=message):
            vesk.decompress(damaged)
        path.write_bytes(damaged)
        with vesk.open(path) as f:
            with pytest.raises(vesk.Error, match=message):
                f.read()
        with pytest.raises(vesk.Error, match=message):
            vesk.list_blocks(damaged)
    # The blocks are whole and in order: the same readers succeed.
    assert vesk.decompress(archive) == data
    assert len(vesk.list_blocks(archive)) == 4


def test_a_changed_header_byte_of_one_block_never_gives_wrong_data():
    # Every value of the magic, level, machine and description bytes that
    # come first: the data exactly, or vesk.Error. Once, a changed length of
    # the description gave b"" without an error.
    data = sample(300)
    archive = vesk.compress(data, 1)
    start = archive.index(b"vSK")
    for at in range(start, start + 12):
        for value in range(256):
            if value == archive[at]:
                continue
            try:
                assert vesk.decompress(with_byte(archive, at, value), max_memory=10**9) == data
            except (vesk.Error, MemoryError):
                pass


def huge_tables(archive, hh):
    # Byte 2 of the model description is the size exponent of the context
    # machine's word memory: 2^hh words of 4 bytes.
    at = 13 + 3 + 2 + 2
    return with_byte(archive, at, hh)


def test_memory_limits():
    data = sample(3000)
    archive = vesk.compress(data, 1)
    assert vesk.decompress(archive, max_memory=LEVEL1_MEMORY) == data
    with pytest.raises(MemoryError, match="block 1 needs more memory than allowed"):
        vesk.decompress(archive, max_memory=LEVEL1_MEMORY - 1)
    # A block that claims tables of 2^42 bytes: refused before anything is
    # allocated under a limit, and refused as too big without one.
    claims = huge_tables(archive, 40)
    with pytest.raises(MemoryError, match="block 1 needs more memory than allowed"):
        vesk.decompress(claims, max_memory=10**9)
    with pytest.raises(MemoryError, match="block 1: Array too big"):
        vesk.decompress(claims)
    with pytest.raises(MemoryError, match="block 1 needs more memory"):
        vesk.list_blocks(claims, max_memory=10**9)
    # Listing builds no model, so without a limit the claim is only reported.
    (listed,) = vesk.list_blocks(claims)
    assert listed.memory >= 2**42 and listed.length == len(claims)
    with pytest.raises(ValueError, match="max_memory"):
        vesk.decompress(archive, max_memory=-1)


def test_bad_arguments():
    for call in (lambda: vesk.compress(b"x", 0), lambda: vesk.compress(b"x", max(vesk.levels) + 1),
                 lambda: vesk.compress(b"x", 1, -1), lambda: vesk.compress(b"x", 1, 2**31),
                 lambda: vesk.compress_block(b"x", 1, "a\0b"),
                 lambda: vesk.compress_block(b"x", 1, "a", -5),
                 lambda: vesk.open(io.BytesIO(), "rw"),
                 lambda: vesk.open(io.BytesIO(), "wb", level=max(vesk.levels) + 1)):
        with pytest.raises(ValueError):
            call()
    with pytest.raises(TypeError):
        vesk.compress("text is not bytes")


def test_bad_settings_make_no_file(tmp_path):
    for bad in ({"level": 0}, {"block_size": -1}):
        with pytest.raises(ValueError):
            vesk.open(tmp_path / "x.vesk", "wb", **bad)
    assert not (tmp_path / "x.vesk").exists()


class FailingFile(io.RawIOBase):
    """Hands out `good` bytes, then fails like a disk."""

    def __init__(self, good=b"", fail_after=0):
        self.good, self.fail_after, self.written = good, fail_after, 0

    def readable(self):
        return True

    def read(self, n=-1):
        if self.good:
            chunk, self.good = self.good[:n], self.good[n:]
            return chunk
        raise OSError(5, "Input/output error")

    def write(self, b):
        self.written += len(b)
        if self.written > self.fail_after:
            raise OSError(28, "No space left on device")
        return len(b)


def test_file_errors_are_os_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        vesk.open(tmp_path / "missing.vesk")
    with pytest.raises(IsADirectoryError):
        vesk.open(tmp_path, "wb")
    with pytest.raises(FileNotFoundError):
        vesk.list_blocks(tmp_path / "missing.vesk")
    # Errors of the underlying file while the library reads or writes it.
    archive = vesk.compress(sample(50000), 1)
    with vesk.open(FailingFile(archive[:len(archive) // 2])) as f:
        with pytest.raises(OSError, match="Input/output error"):
            f.read()
    f = vesk.open(FailingFile(fail_after=10000), "wb", level=1)
    noise = random.Random(5).randbytes(1 << 20)  # does not compress: output flows
    with pytest.raises(OSError, match="No space left"):
        for _ in range(4):
            f.write(noise)
    # The archive is incomplete: it takes no more data and cannot be finished.
    with pytest.raises(vesk.Error, match="failed earlier"):
        f.write(b"more")
    with pytest.raises(vesk.Error, match="failed earlier"):
        f.close()
    assert f.closed


def test_coding_releases_the_gil_and_threads_agree():
    data = sample(1_000_000)
    expected = vesk.compress(data, 1)
    span = []
    ticks = []

    def work():
        span.append(time.monotonic())
        result = vesk.compress(data, 1)
        span.append(time.monotonic())
        assert result == expected
    t = threading.Thread(target=work)
    t.start()
    # This thread runs Python code while the other one is inside the call only
    # if the call has released the GIL.
    while t.is_alive():
        ticks.append(time.monotonic())
        time.sleep(0.001)
    t.join()
    assert len(span) == 2
    inside = [x for x in ticks if span[0] < x < span[1]]
    assert len(inside) >= 5, (len(inside), span[1] - span[0])

    results = [None] * 4

    def each(i):
        results[i] = vesk.decompress(expected)
    threads = [threading.Thread(target=each, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [data] * 4


def test_shared_stream_object_from_several_threads(tmp_path):
    data = sample(200000)
    path = tmp_path / "shared.vesk"
    path.write_bytes(vesk.compress(data, 1, 50000))
    pieces = []
    lock = threading.Lock()
    with vesk.open(path) as f:
        def reader():
            while True:
                chunk = f.read1(3000)
                if not chunk:
                    return
                with lock:
                    pieces.append(chunk)
        threads = [threading.Thread(target=reader) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert sum(map(len, pieces)) == len(data)
    assert bytes(sorted(b"".join(pieces))) == bytes(sorted(data))
