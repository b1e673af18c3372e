"""vesk.open seeks by the blocks: a seek decodes only the block holding the target."""

import bisect
import io
import os
import random
import tarfile

import pytest

import vesk
from conftest import sample

BLOCK = 65536  # as large as the reader's buffer, so a small read reaches one block further at most


def started(f):
    """The numbers of the blocks whose decoding began so far."""
    return list(f._reader.raw.started)


def positions(data_len, starts):
    """Targets worth seeking to: every block boundary and its neighbours, the
    ends, past the end, and some at random, in an order that goes both ways."""
    targets = {0, 1, data_len - 1, data_len, data_len + 5}
    for s in starts:
        targets.update({s - 1, s, s + 1, s + BLOCK // 2})
    rng = random.Random(7)
    targets.update(rng.randrange(data_len) for _ in range(20))
    targets = sorted(t for t in targets if t >= 0)
    rng.shuffle(targets)
    return targets


def check_seeks(path, data, starts, learnt=False):
    """Seeks to many targets; each seek may decode the block holding the target only."""
    with vesk.open(path) as f:
        assert f.seekable()
        if learnt:  # an archive without lengths: read it once to learn the block starts
            assert f.read() == data
        for target in positions(len(data), starts):
            holding = bisect.bisect_right(starts, min(target, len(data))) if data else 1
            before = len(started(f))
            assert f.seek(target) == min(target, len(data))
            during = started(f)[before:]
            assert during in ([], [holding]), (target, during)
            assert f.read(1000) == data[target:target + 1000]
            assert set(started(f)[before:]) <= {holding, holding + 1}, target
            assert f.tell() == min(target + 1000, len(data))


@pytest.fixture(scope="module")
def file_data():
    return sample(6 * BLOCK + 1234, seed=3)


def test_archives_of_files_seek_by_their_recorded_lengths(file_data, mvesk, tmp_path):
    (tmp_path / "in.txt").write_bytes(file_data)
    mvesk(["-1", f"-b{BLOCK}", "-k", "in.txt"], tmp_path)
    starts = list(range(0, len(file_data), BLOCK))
    check_seeks(tmp_path / "in.txt.vesk", file_data, starts)
    # The same archive made slice by slice in Python.
    pieces = [vesk.compress_block(file_data[i:i + BLOCK], 1, "in.txt", i) for i in starts]
    assert b"".join(pieces) == (tmp_path / "in.txt.vesk").read_bytes()


def test_archive_of_several_files_seeks_across_them(mvesk, tmp_path):
    # With -c the files run on through the blocks: a block may end one file
    # and begin the next, whose continuations count offsets in it.
    a, b = sample(100000, seed=4), sample(150000, seed=5)
    (tmp_path / "a").write_bytes(a)
    (tmp_path / "b").write_bytes(b)
    archive = mvesk(["-1", f"-b{BLOCK}", "-c", "a", "b"], tmp_path)
    (tmp_path / "ab.vesk").write_bytes(archive)
    comments = [[s.comment for s in blk.segments] for blk in vesk.list_blocks(archive)]
    rest = len(a) - BLOCK
    assert comments[:3] == [[f"{BLOCK}"], [f"{rest}+{BLOCK}", f"{BLOCK - rest}"],
                            [f"{BLOCK}+{BLOCK - rest}"]]
    check_seeks(tmp_path / "ab.vesk", a + b, list(range(0, len(a + b), BLOCK)))


def test_archives_of_streams_learn_the_blocks_while_reading(file_data, tmp_path):
    # A stream's blocks record no lengths ("-1"): the first seek forward
    # decodes up to the target, and later seeks use the starts met on the way.
    path = tmp_path / "s.vesk"
    path.write_bytes(vesk.compress(file_data, 1, BLOCK))
    starts = list(range(0, len(file_data), BLOCK))
    with vesk.open(path) as f:
        assert f.seek(3 * BLOCK + 10) == 3 * BLOCK + 10
        assert started(f) == [1, 2, 3, 4]
        assert f.read(5) == file_data[3 * BLOCK + 10:3 * BLOCK + 15]
        before = len(started(f))
        assert f.seek(BLOCK + 7) == BLOCK + 7  # back: a restart at block 2
        assert started(f)[before:] == [2]
        assert f.read(3) == file_data[BLOCK + 7:BLOCK + 10]
    check_seeks(path, file_data, starts, learnt=True)
    # The end of a stream is found by decoding to it.
    with vesk.open(path) as f:
        assert f.seek(-10, io.SEEK_END) == len(file_data) - 10
        assert f.read() == file_data[-10:]


def test_relative_seeks_tell_and_odd_targets(file_data, mvesk, tmp_path):
    (tmp_path / "in.txt").write_bytes(file_data)
    mvesk(["-1", f"-b{BLOCK}", "-k", "in.txt"], tmp_path)
    n = len(file_data)
    with vesk.open(tmp_path / "in.txt.vesk") as f:
        assert f.seek(-100, io.SEEK_END) == n - 100
        assert f.read(40) == file_data[n - 100:n - 60] and f.tell() == n - 60
        assert f.seek(-3 * BLOCK, io.SEEK_CUR) == n - 60 - 3 * BLOCK
        assert f.read(10) == file_data[n - 60 - 3 * BLOCK:n - 50 - 3 * BLOCK]
        assert f.seek(-10 * n, io.SEEK_CUR) == 0  # before the start: the start
        assert f.seek(5, io.SEEK_END) == n and f.read() == b""
        assert f.seek(0) == 0 and f.read(4) == file_data[:4]
        with pytest.raises(ValueError):
            f.seek(-1)
        with pytest.raises(ValueError):
            f.seek(0, 3)
    # Writing: tell counts the bytes written; no seeking.
    with vesk.open(tmp_path / "w.vesk", "wb", level=1) as f:
        f.write(b"abc")
        f.write(b"defg")
        assert f.tell() == 7 and not f.seekable()
        with pytest.raises(io.UnsupportedOperation):
            f.seek(0)
    # An archive inside a larger file, opened where it begins.
    archive = (tmp_path / "in.txt.vesk").read_bytes()
    outer = io.BytesIO(b"x" * 100 + archive)
    outer.seek(100)
    with vesk.open(outer) as f:
        assert f.seek(4 * BLOCK + 3) == 4 * BLOCK + 3
        assert f.read(7) == file_data[4 * BLOCK + 3:4 * BLOCK + 10]
        assert f.seek(2) == 2 and f.read(3) == file_data[2:5]


class Pipe(io.RawIOBase):
    """A file that reads but cannot seek."""

    def __init__(self, data):
        self.data = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, b):
        return self.data.readinto(b)


def test_a_file_that_cannot_seek_streams_only(file_data):
    archive = vesk.compress(file_data[:5000], 1)
    with vesk.open(Pipe(archive)) as f:
        assert not f.seekable()
        with pytest.raises(io.UnsupportedOperation):
            f.seek(10)
        assert f.read(10) == file_data[:10] and f.tell() == 10


def test_recorded_lengths_that_disagree_with_the_data_are_reported(mvesk, tmp_path):
    # Every comment says one byte more than the block holds, consistently, as
    # if the file had shrunk while it was compressed: decoding across a block
    # boundary from a known position finds the disagreement.
    data = sample(2500)
    (tmp_path / "in.txt").write_bytes(data)
    mvesk(["-1", "-b1000", "-k", "in.txt"], tmp_path)
    archive = (tmp_path / "in.txt.vesk").read_bytes()
    for old, new in ((b"in.txt\x001000\x00", b"in.txt\x001001\x00"),
                     (b"\x001000+1000\x00", b"\x001000+1001\x00"),
                     (b"\x00500+2000\x00", b"\x00500+2001\x00")):
        assert archive.count(old) == 1
        archive = archive.replace(old, new)
    with vesk.open(io.BytesIO(archive)) as f:
        f.seek(1500)  # trusts the record: block 2 begins at 1001
        assert f.seek(0) == 0
        with pytest.raises(vesk.Error, match="block 2 begins at byte 1000 of the data, "
                                             "the lengths the archive records put it at byte 1001"):
            f.read()


def make_tar(tmp_path):
    members = {"small.txt": b"hello\n", "big.bin": sample(5 * BLOCK, seed=8),
               "dir/last.txt": sample(3000, seed=9)}
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tar:
        for name, content in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(content)
            tar.addfile(info, io.BytesIO(content))
    (tmp_path / "x.tar").write_bytes(buf.getvalue())
    return members


def test_tarfile_reads_and_extracts_members(mvesk, tmp_path):
    members = make_tar(tmp_path)
    mvesk(["-1", f"-b{BLOCK}", "-k", "x.tar"], tmp_path)
    path = tmp_path / "x.tar.vesk"
    for mode in ("r", "r:"):  # seeking modes: members in any order
        with vesk.open(path) as f, tarfile.open(fileobj=f, mode=mode) as tar:
            assert tar.getnames() == list(members)
            for name in reversed(list(members)):
                assert tar.extractfile(name).read() == members[name]
            tar.extractall(tmp_path / mode.replace(":", "_"))
        for name, content in members.items():
            assert (tmp_path / mode.replace(":", "_") / name).read_bytes() == content
    # Streaming modes read straight through, also from a file that cannot seek.
    for source in (lambda: vesk.open(path), lambda: vesk.open(Pipe(path.read_bytes()))):
        with source() as f, tarfile.open(fileobj=f, mode="r|") as tar:
            got = {m.name: tar.extractfile(m).read() for m in tar}
        assert got == members
    # The file object passes to tarfile as an opened archive, not as a path.
    out = tmp_path / "streamed"
    with vesk.open(path) as f, tarfile.open(fileobj=f, mode="r|*") as tar:
        tar.extractall(out)
    assert (out / "dir" / "last.txt").read_bytes() == members["dir/last.txt"]
    assert sorted(os.listdir(out)) == ["big.bin", "dir", "small.txt"]
