"""Reading archives block by block into Dask on a cluster of 4 worker processes,
from local files and from a real HTTP server, and the fsspec compression."""

import io
import os
import random

import pytest

distributed = pytest.importorskip("distributed")
fsspec = pytest.importorskip("fsspec")
pandas = pytest.importorskip("pandas")

import dask.bag
import dask.dataframe

import vesk
import vesk.dask as vdask
import vesk.distributed as vd
from http_server import http_server  # noqa: F401 (a fixture)

B = 1000  # bytes per block: small, so that a few kB make many blocks


def lines_of(data):
    """The lines of data split after each newline, as str with their line ends."""
    return [line.decode() for line in io.BytesIO(data).readlines()]


def text_with_boundaries():
    """Text of 7 blocks of B bytes and a part, shaped at each block boundary."""
    rng = random.Random(5)
    parts, n = [], 0
    while n < 7 * B + 300:
        line = " ".join(rng.choice(["alpha", "beta", "gamma", "delta", "4711"])
                        for _ in range(rng.randrange(0, 30)))
        line += rng.choice(["\n", "\r\n"])
        parts.append(line)
        n += len(line)
    data = bytearray("".join(parts).encode()[:7 * B + 300])
    data[B - 1:B] = b"\n"                  # a block ends with a newline
    data[2 * B:2 * B + 1] = b"\n"          # a block starts with one
    for i in range(3 * B - 10, 5 * B + 10):  # a line over two whole blocks
        if data[i] in b"\r\n":
            data[i:i + 1] = b"x"
    data[6 * B - 1:6 * B + 1] = b"\r\n"    # a CRLF split by a boundary
    data[-1:] = b"z"                       # a last line without a newline
    return bytes(data)


@pytest.fixture(scope="module")
def archives(tmp_path_factory, mvesk):
    """Archives in a fresh directory: name -> (path, original data)."""
    tmp = tmp_path_factory.mktemp("archives")
    made = {}

    def by_mvesk(name, data, level=1):
        (tmp / name).write_bytes(data)
        mvesk([f"-{level}", f"-b{B}", "-k", name], tmp)
        made[name] = (tmp / (name + ".vesk"), data)

    def by_stream(name, data):  # no offsets recorded, the last block empty
        (tmp / (name + ".vesk")).write_bytes(vesk.compress(data, level=1, block_size=B))
        made[name] = (tmp / (name + ".vesk"), data)

    by_mvesk("shaped.txt", text_with_boundaries())
    by_stream("stream.txt", text_with_boundaries()[:3 * B - 1] + b"\n")
    by_mvesk("one-block.txt", b"just one line")
    by_stream("empty.txt", b"")
    rng = random.Random(9)
    rows = ["id,name,value,flag"] + [
        f"{i},{rng.choice(['ann', 'bob', 'cy', 'dee'])},{rng.random() * 100:.3f},"
        f"{rng.choice(['true', 'false'])}" for i in range(400)]
    by_mvesk("table.csv", ("\n".join(rows) + "\n").encode())
    by_mvesk("table2.csv", ("\n".join(rows[:1] + rows[150:]) + "\n").encode())
    # x: floats only at the start, y: a word only at the end.
    typed = ["x,y"] + [f"{i + 0.5 if i < 20 else i},{i if i < 390 else 'word'}"
                       for i in range(400)]
    by_mvesk("types.csv", ("\n".join(typed) + "\n").encode())
    return made


@pytest.mark.parametrize("name", ["shaped.txt", "stream.txt", "one-block.txt", "empty.txt"])
def test_read_text_gives_exactly_the_lines(client, archives, name):
    path, data = archives[name]
    bag = vdask.read_text(str(path))
    assert bag.npartitions == len(vesk.list_blocks(path.read_bytes()))
    assert bag.compute() == lines_of(data)


def test_the_shaped_text_is_shaped_as_meant(archives):
    # The boundary cases of the text above hold, so the test above sees them.
    path, data = archives["shaped.txt"]
    assert len(vesk.list_blocks(path.read_bytes())) == 8
    assert data[B - 1] == ord("\n") and data[2 * B] == ord("\n")
    assert b"\n" not in data[3 * B:5 * B] and data[6 * B - 1:6 * B + 1] == b"\r\n"
    assert not data.endswith(b"\n") and b"\r\n" in data
    path, data = archives["stream.txt"]
    # A pipe's blocks say where they stand; the last one, after a full one, is empty.
    assert vesk.list_blocks(path.read_bytes())[-1].segments[0].comment == "-1+%d" % (3 * B)
    assert len(data) == 3 * B


def test_lines_never_run_from_one_archive_into_the_next(client, archives):
    first, a = archives["shaped.txt"]
    second, b = archives["stream.txt"]
    both = vdask.read_text([str(first), str(second)]).compute()
    assert both == lines_of(a) + lines_of(b)
    assert vdask.read_text(str(first.parent / "s*.txt.vesk")).compute() == both


def test_blocks_and_their_bytes(client, archives):
    path, data = archives["shaped.txt"]
    listed = vdask.blocks(str(path))
    assert [b.start for b in listed] == [k * B for k in range(8)]
    assert [(b.index, b.count) for b in listed] == [(k, 8) for k in range(1, 9)]
    parts = dask.compute(*vdask.read_blocks(str(path)))
    assert [len(p) for p in parts] == [B] * 7 + [300]
    assert b"".join(parts) == data
    path, data = archives["stream.txt"]
    assert [b.start for b in vdask.blocks(str(path))] == [None] * 4
    assert b"".join(dask.compute(*vdask.read_blocks(str(path)))) == data


def expected_csv(*datas, **kwargs):
    return pandas.concat([pandas.read_csv(io.BytesIO(d), **kwargs) for d in datas],
                         ignore_index=True)


@pytest.mark.parametrize("kwargs", [{}, {"header": None, "names": ["a", "b", "c", "d"],
                                         "dtype": str}, {"usecols": ["id", "flag"]}])
def test_read_csv_equals_pandas(client, archives, kwargs):
    path, data = archives["table.csv"]
    frame = vdask.read_csv(str(path), **kwargs)
    assert frame.npartitions == len(vesk.list_blocks(path.read_bytes())) >= 8
    got = frame.compute().reset_index(drop=True)
    pandas.testing.assert_frame_equal(got, expected_csv(data, **kwargs))


def test_read_csv_of_a_glob_takes_each_archive_with_its_header(client, archives):
    one, a = archives["table.csv"]
    _, b = archives["table2.csv"]
    got = vdask.read_csv(str(one.parent / "table*.csv.vesk")).compute()
    pandas.testing.assert_frame_equal(got.reset_index(drop=True), expected_csv(a, b))


def test_read_csv_takes_integers_as_the_samples_floats_and_names_other_differences(
        client, archives):
    path, data = archives["types.csv"]
    got = vdask.read_csv(str(path), sample=200, dtype={"y": str}).compute()
    assert vdask.read_csv(str(path), sample=200).npartitions > 2
    pandas.testing.assert_frame_equal(got.reset_index(drop=True),
                                      expected_csv(data, dtype={"y": str}))
    # The block that holds the word, or the one before it whose last line it ends.
    with pytest.raises(ValueError, match=r"block [34]: types differ .*: y \(object, not int64\)"):
        vdask.read_csv(str(path), sample=200).compute()


def test_read_csv_refuses_what_needs_the_whole_file(archives):
    path, _ = archives["table.csv"]
    with pytest.raises(ValueError, match="skiprows= applies to a whole file"):
        vdask.read_csv(str(path), skiprows=3)


def test_a_damaged_block_fails_the_read_naming_it(client, archives, tmp_path):
    path, _ = archives["shaped.txt"]
    archive = bytearray(path.read_bytes())
    b = vesk.list_blocks(bytes(archive))[4]
    archive[b.offset + b.length - 2] ^= 0x10  # in its stored SHA-1
    (tmp_path / "bad.vesk").write_bytes(bytes(archive))
    with pytest.raises(vesk.Error, match="bad.vesk: block 5: checksum mismatch"):
        vdask.read_text(str(tmp_path / "bad.vesk")).compute()


def test_fsspec_infers_and_writes_the_compression(client, archives, tmp_path):
    path, data = archives["table.csv"]
    with fsspec.open(str(path), "rt", compression="infer", newline="") as f:
        assert f.read() == data.decode()
    with fsspec.open(str(tmp_path / "new.txt.vesk"), "wb", compression="infer") as f:
        f.write(b"written through fsspec\n")
    assert vesk.decompress((tmp_path / "new.txt.vesk").read_bytes()) == \
        b"written through fsspec\n"
    # Dask's own readers, on the workers: one partition per file.
    vdask.register(client)
    shaped, text = archives["shaped.txt"]
    assert dask.bag.read_text(str(shaped), compression="vesk").compute() == \
        fsspec.open(str(shaped), "rt", compression="infer").open().readlines()
    got = dask.dataframe.read_csv(str(path), compression="infer", blocksize=None).compute()
    pandas.testing.assert_frame_equal(got.reset_index(drop=True), expected_csv(data))


# Through a real HTTP server: fsspec's HTTP file system, range requests.

@pytest.fixture(scope="module")
def served(http_server, archives):
    for name, (path, _) in archives.items():
        os.link(path, os.path.join(http_server.root, path.name))
    return http_server


def range_requests(server, name, enough):
    """The requests for byte ranges of name that nginx logged, once enough(them) holds."""
    def ranges(lines):
        return [line for line in lines
                if f"/{name} " in line and '"bytes=' in line and " 206 " in line]
    return ranges(server.access_log_once(lambda lines: enough(ranges(lines))))


def test_reading_over_http(client, served, archives):
    path, data = archives["shaped.txt"]
    url = f"{served.url}/{path.name}"
    assert vdask.read_text(url).compute() == lines_of(data)
    path, data = archives["table.csv"]
    url = f"{served.url}/{path.name}"
    got = vdask.read_csv(url).compute().reset_index(drop=True)
    pandas.testing.assert_frame_equal(got, expected_csv(data))
    with fsspec.open(url, "rt", compression="infer", newline="") as f:
        assert f.read() == data.decode()
    # Each block's task asked for its own byte range.
    offsets = {b.offset for b in vesk.list_blocks(path.read_bytes())}

    def starts(lines):
        return {int(line.split('"bytes=')[1].split("-")[0]) for line in lines}
    assert offsets <= starts(range_requests(served, path.name,
                                            lambda lines: offsets <= starts(lines)))


def test_the_cluster_calls_over_http(client, served, archives, tmp_path, mvesk):
    path, data = archives["shaped.txt"]
    out = vd.decompress_file(client, f"{served.url}/{path.name}", tmp_path / "back")
    assert out == tmp_path / "back" and (tmp_path / "back").read_bytes() == data
    # Compressing an input on the server: the workers read its slices by range.
    (tmp_path / "shaped.txt").write_bytes(data)
    mvesk(["-1", f"-b{B}", "-k", "shaped.txt"], tmp_path)
    os.link(tmp_path / "shaped.txt", os.path.join(served.root, "plain.txt"))
    vd.compress_file(client, f"{served.url}/plain.txt", tmp_path / "ours.vesk", level=1,
                     block_size=B, name="shaped.txt")
    assert (tmp_path / "ours.vesk").read_bytes() == (tmp_path / "shaped.txt.vesk").read_bytes()
    assert len(range_requests(served, "plain.txt", lambda lines: len(lines) >= 8)) >= 8


# Each block decoded once per computation, and every byte returned checked.

def decodes_in(client, *collections):
    """The results of computing the collections together, and how many block
    decoding tasks the cluster ran for it."""
    with distributed.get_task_stream(client) as stream:
        results = dask.compute(*collections)
    return results, sum(1 for t in stream.data if str(t["key"]).startswith("vesk-block"))


def test_each_block_is_decoded_once_whatever_is_computed_from_it(client, archives):
    path, data = archives["table.csv"]
    count = len(vesk.list_blocks(path))
    frame = vdask.read_csv(str(path))
    (rows, total), decodes = decodes_in(client, frame.shape[0], frame.value.sum())
    whole = expected_csv(data)
    assert rows == len(whole) and total == pytest.approx(whole.value.sum())
    assert decodes == count
    bag = vdask.read_text(str(path))
    (n, lines), decodes = decodes_in(client, bag.count(), bag)
    assert n == len(lines) == len(whole) + 1 and decodes == count


@pytest.mark.parametrize("where", [0.5, 0.7, 0.9, "checksum"])
def test_a_line_borrowed_from_a_damaged_block_fails(client, archives, tmp_path, where):
    # The first line runs into block 2, damaged after the bytes the line takes
    # from it; Latin-1 takes any bytes, so only the checksum can tell.
    path, _ = archives["shaped.txt"]
    archive = bytearray(path.read_bytes())
    second = vesk.list_blocks(bytes(archive))[1]
    at = second.length - 2 if where == "checksum" else int(second.length * where)
    archive[second.offset + at] ^= 0x01
    (tmp_path / "bad2.vesk").write_bytes(bytes(archive))
    bag = vdask.read_text(str(tmp_path / "bad2.vesk"), encoding="latin-1")
    with pytest.raises(vesk.Error, match="bad2.vesk: block 2: "):
        bag.take(1, npartitions=1)


def universal_lines(data):
    """The lines of data split as Python's text files split them (\\n, \\r\\n, \\r)."""
    return io.TextIOWrapper(io.BytesIO(data), newline="").readlines()


@pytest.fixture(scope="module")
def odd_archives(tmp_path_factory, mvesk):
    """Archives of B-byte blocks with lines ending in \\r alone, and blank blocks."""
    tmp = tmp_path_factory.mktemp("odd")
    rng = random.Random(11)

    def make(name, data):
        (tmp / name).write_bytes(data)
        mvesk(["-1", f"-b{B}", "-k", name], tmp)
        return tmp / (name + ".vesk"), data

    rows = "".join(f"{rng.random():.4f},{rng.random():.4f}\r" for _ in range(600))
    cr = bytearray(("x,y\r" + rows).encode())
    cr[B - 1:B] = b"\r"                 # a line end as a block's last byte
    cr[2 * B - 1:2 * B + 1] = b"\r\n"   # a CRLF split by a boundary
    cr[3 * B - 1:3 * B + 1] = b"\r\r"   # a last \r, and an empty line after it
    rows = [f"{rng.random():.4f},{rng.random():.4f}\n" for _ in range(200)]
    blank = ("x,y\n" + "".join(rows[:100]) + "\n" * (3 * B) + "".join(rows[100:])).encode()
    headed = b"\n  \n#note\nx,y\n" + b"".join(b"%d.5,%d\n" % (i, i) for i in range(400))
    return {"cr": make("cr.csv", bytes(cr)), "blank": make("blank.csv", blank),
            "headed": make("headed.csv", headed)}


def test_lines_ending_in_cr_alone_are_split_in_every_block(client, odd_archives):
    path, data = odd_archives["cr"]
    bag = vdask.read_text(str(path))
    assert bag.compute() == universal_lines(data)
    sizes = bag.map_partitions(lambda p: [len(p)]).compute()
    assert len(sizes) >= 8 and min(sizes[:-1]) > 0
    got = vdask.read_csv(str(path)).compute().reset_index(drop=True)
    pandas.testing.assert_frame_equal(got, expected_csv(data))


@pytest.mark.parametrize("kwargs", [{}, {"skip_blank_lines": False},
                                    {"skip_blank_lines": False, "dtype": float}])
def test_blank_blocks_give_the_rows_pandas_gives(client, odd_archives, kwargs):
    path, data = odd_archives["blank"]
    assert any(b.start and b"\n" * B in data[b.start:b.start + B] for b in vdask.blocks(str(path)))
    got = vdask.read_csv(str(path), **kwargs).compute().reset_index(drop=True)
    pandas.testing.assert_frame_equal(got, expected_csv(data, **kwargs))
    assert len(got) == (3 * B + 200 if kwargs else 200)


def test_the_header_is_the_line_pandas_takes(client, odd_archives):
    path, data = odd_archives["headed"]
    assert len(vesk.list_blocks(path)) > 2
    got = vdask.read_csv(str(path), comment="#").compute().reset_index(drop=True)
    pandas.testing.assert_frame_equal(got, expected_csv(data, comment="#"))


@pytest.mark.parametrize("kwargs,message", [
    ({"lineterminator": "\n"}, "lineterminator= is not supported"),
    ({"encoding": "utf-16"}, "does not write line ends"),
])
def test_read_csv_refuses_what_would_cut_lines_elsewhere(archives, kwargs, message):
    path, _ = archives["table.csv"]
    with pytest.raises(ValueError, match=message):
        vdask.read_csv(str(path), **kwargs)


def test_fewer_blocks_than_workers_are_warned_of(client, archives):
    path, _ = archives["one-block.txt"]
    with pytest.warns(UserWarning, match="1 block for 4 worker threads"):
        vdask.read_text(str(path))


# Finding the blocks from their headers, in byte ranges.

def served_bytes(server, name):
    """Bytes nginx has sent of name so far, by its access log."""
    return sum(int(line.split()[-1]) for line in server.access_log() if f"/{name} " in line)


def test_blocks_are_found_from_their_headers_in_a_few_ranges(client, served, tmp_path, mvesk):
    # Hardly compressible, so that the archive is large beside its headers.
    digits = random.Random(3).randbytes(1_500_000).hex()
    data = "".join(digits[i:i + 60] + "\n" for i in range(0, len(digits), 60)).encode()
    (tmp_path / "big.txt").write_bytes(data)
    mvesk(["-1", "-b100000", "-k", "big.txt"], tmp_path)
    archive = tmp_path / "big.txt.vesk"
    os.link(archive, os.path.join(served.root, "big.txt.vesk"))
    listed = vdask.blocks(f"{served.url}/big.txt.vesk")
    whole = vesk.list_blocks(archive)
    assert [(b.offset, b.length, b.start, b.memory) for b in listed] == \
        [(b.offset, b.length, k * 100000, b.memory) for k, b in enumerate(whole)]
    read = served_bytes(served, "big.txt.vesk")
    assert 0 < read < archive.stat().st_size // 4
    # Listed once, read with the listing: each block's range, and nothing else.
    bag = vdask.read_text(f"{served.url}/big.txt.vesk", blocks=listed)
    assert bag.npartitions == len(whole) > 30 and bag.compute() == lines_of(data)
    assert served_bytes(served, "big.txt.vesk") - read == archive.stat().st_size


def damaged(archive, how):
    """The archive's bytes damaged as `how` says, at its 3rd to 5th blocks."""
    listed = vesk.list_blocks(archive)
    pieces = [archive[b.offset:b.offset + b.length] for b in listed]
    if how == "a block removed":
        del pieces[2]
    elif how == "a block twice":
        pieces.insert(2, pieces[2])
    elif how == "two blocks swapped":
        pieces[2], pieces[3] = pieces[3], pieces[2]
    elif how == "a byte inserted in a tag":
        pieces[4] = pieces[4][:5] + b"\x00" + pieces[4][5:]
    elif how == "a tag's byte changed":
        pieces[4] = pieces[4][:5] + bytes([pieces[4][5] ^ 0x40]) + pieces[4][6:]
    elif how == "coded data changed":
        pieces[3] = pieces[3][:-60] + bytes([pieces[3][-60] ^ 0x08]) + pieces[3][-59:]
    return b"".join(pieces)


@pytest.mark.parametrize("how", ["a block removed", "a block twice", "two blocks swapped",
                                 "a byte inserted in a tag", "a tag's byte changed",
                                 "coded data changed"])
def test_damage_that_the_headers_hide_is_found(client, archives, tmp_path, how):
    path, data = archives["shaped.txt"]
    (tmp_path / "bad.vesk").write_bytes(damaged(path.read_bytes(), how))
    with pytest.raises(vesk.Error):
        vdask.read_text(str(tmp_path / "bad.vesk")).compute()


def test_blocks_listed_once_serve_every_reader(client, archives):
    paths = [str(archives[n][0]) for n in ("table.csv", "table2.csv")]
    listed = vdask.blocks(paths)
    got = vdask.read_csv(paths, blocks=listed).compute().reset_index(drop=True)
    pandas.testing.assert_frame_equal(got, expected_csv(archives["table.csv"][1],
                                                        archives["table2.csv"][1]))
    with pytest.raises(ValueError, match="block 2 without the blocks before it"):
        vdask.read_text(paths, blocks=listed[1:])


def test_lines_of_random_texts_cut_at_random_places(client, tmp_path):
    # Few line ends of every kind, blocks of 1 to 40 bytes: lines that run
    # through several blocks, "\r" and "\n" on both sides of boundaries, empty
    # blocks in a stream archive.
    rng = random.Random(21)
    for case in range(30):
        text = "".join(rng.choice(["a", "b", "\r", "\n", "\r\n", "cc"]) if rng.random() < 0.3
                       else "x" for _ in range(rng.randrange(0, 200))).encode()
        block = rng.randrange(1, 40)
        if case % 3:
            archive = b"".join(vesk.compress_block(text[p:p + block], 1, "t" if p == 0 else None,
                                                   p)
                               for p in range(0, max(len(text), 1), block))
        else:
            archive = vesk.compress(text, level=1, block_size=block)
        (tmp_path / f"{case}.vesk").write_bytes(archive)
        got = vdask.read_text(str(tmp_path / f"{case}.vesk")).compute()
        assert got == universal_lines(text), (case, text, block)


@pytest.mark.parametrize("skip", [True, False])
def test_csv_of_random_blank_lines_and_line_ends_cut_at_random_places(client, tmp_path, skip):
    rng = random.Random(22 + skip)
    for case in range(12):
        end = rng.choice(["\n", "\r\n", "\r"])
        rows = ["x,y"] + [f"{rng.random():.3f},{rng.random():.3f}" if rng.random() < 0.6 else ""
                          for _ in range(rng.randrange(1, 60))]
        text = (end.join(rows) + end).encode()
        block = rng.randrange(8, 80)
        archive = b"".join(vesk.compress_block(text[p:p + block], 1, "t" if p == 0 else None, p)
                           for p in range(0, len(text), block))
        (tmp_path / f"{case}.vesk").write_bytes(archive)
        got = vdask.read_csv(str(tmp_path / f"{case}.vesk"), skip_blank_lines=skip,
                             dtype=float).compute().reset_index(drop=True)
        want = expected_csv(text, skip_blank_lines=skip, dtype=float)
        pandas.testing.assert_frame_equal(got, want, obj=f"case {case}, block {block}")
