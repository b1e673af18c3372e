"""Writing Dask collections into one archive on a cluster of 4 worker processes:
the archive the program writes for the same bytes, round trips, and failures
that leave nothing behind."""

import io
import os
import signal
import subprocess
import time

import pytest

distributed = pytest.importorskip("distributed")
fsspec = pytest.importorskip("fsspec")
pandas = pytest.importorskip("pandas")

import dask
import dask.bag
import dask.dataframe

import vesk
import vesk.dask as vdask
from conftest import sample
from http_server import http_server  # noqa: F401 (a fixture)

B = 1000


def delayed_slices(data, cuts):
    """dask.delayed bytes of data cut at the offsets in cuts."""
    edges = [0] + list(cuts) + [len(data)]
    return [dask.delayed(data[a:b]) for a, b in zip(edges, edges[1:])]


def leftovers(directory):
    """Files of a run that should not outlive it (parts, temporary files)."""
    return sorted(n for n in os.listdir(directory) if n.startswith(".vesk-"))


# partitions cut at, block_size: every case cuts the blocks at multiples of B.
CASES = {
    "a block per partition": ([B, 2 * B, 3 * B], 0),
    "one partition cut into blocks": ([], B),
    "partitions of several blocks, one empty": ([2 * B, 2 * B, 3 * B], B),
}


@pytest.mark.parametrize("cuts,block_size", CASES.values(), ids=CASES.keys())
def test_the_archive_is_the_one_mvesk_writes(client, tmp_path, mvesk, cuts, block_size):
    data = sample(3 * B + 517, seed=3)
    (tmp_path / "data.txt").write_bytes(data)
    mvesk(["-1", f"-b{B}", "-k", "data.txt"], tmp_path)
    out = tmp_path / "ours.vesk"
    assert vdask.to_blocks(delayed_slices(data, cuts), str(out), 1, block_size=block_size,
                           name="data.txt") == str(out)
    assert out.read_bytes() == (tmp_path / "data.txt.vesk").read_bytes()
    assert leftovers(tmp_path) == []


def test_the_stored_name_is_the_target_without_its_suffix(client, tmp_path, mvesk):
    target = tmp_path / "x.csv.vesk"
    vdask.to_blocks(delayed_slices(b"a,b\n1,2\n", [4]), str(target), 1)
    first, second = vesk.list_blocks(target)
    assert [s[:2] for s in first.segments + second.segments] == \
        [(str(tmp_path / "x.csv"), "4"), ("", "4+4")]
    # The program takes it back whole, checking the pieces' order.
    assert mvesk(["-d", "-c", "x.csv.vesk"], tmp_path) == b"a,b\n1,2\n"


def test_no_data_at_all_is_one_empty_block(client, tmp_path, mvesk):
    (tmp_path / "empty").write_bytes(b"")
    mvesk(["-1", "-k", "empty"], tmp_path)
    vdask.to_blocks([dask.delayed(b""), dask.delayed(b"")], str(tmp_path / "ours"), 1,
                    name="empty")
    assert (tmp_path / "ours").read_bytes() == (tmp_path / "empty.vesk").read_bytes()


def text_partitions():
    long_line = "x" * (3 * B) + "\n"  # longer than a block of the reader's archive
    return [["first\n", "second\n"], [], [long_line, "tail without end"], ["a", "b\r\n"], []]


def test_text_round_trips(client, tmp_path):
    parts = text_partitions()
    bag = dask.bag.from_delayed([dask.delayed(p) for p in parts])
    target = tmp_path / "lines.txt.vesk"
    vdask.to_text(bag, str(target))
    want = "".join(line if line.endswith(("\n", "\r")) else line + "\n"
                   for p in parts for line in p)
    assert vesk.decompress(target.read_bytes()).decode() == want
    # Three partitions with data, three blocks; read back, the same lines.
    assert len(vesk.list_blocks(target)) == 3
    assert vdask.read_text(str(target)).compute() == \
        io.StringIO(want, newline="").readlines()


def test_one_partition(client, tmp_path):
    bag = dask.bag.from_sequence(["only\n", "lines\n"], npartitions=1)
    vdask.to_text(bag, str(tmp_path / "one.vesk"))
    assert vdask.read_text(str(tmp_path / "one.vesk")).compute() == ["only\n", "lines\n"]


def frame_of(rows):
    return pandas.DataFrame({"id": range(rows), "name": [f"n{i % 7}" for i in range(rows)],
                             "value": [i * 0.25 for i in range(rows)]})


def test_csv_round_trips_with_one_header(client, tmp_path):
    whole = frame_of(300)
    frame = dask.dataframe.from_pandas(whole, npartitions=5)
    target = tmp_path / "table.csv.vesk"
    vdask.to_csv(frame, str(target), index=False)
    assert vesk.decompress(target.read_bytes()) == whole.to_csv(index=False).encode()
    assert len(vesk.list_blocks(target)) == 5
    back = vdask.read_csv(str(target)).compute().reset_index(drop=True)
    pandas.testing.assert_frame_equal(back, whole)


def test_csv_of_empty_partitions_keeps_its_header(client, tmp_path):
    whole = frame_of(40)
    parts = [whole.iloc[:0], whole.iloc[:25], whole.iloc[:0], whole.iloc[25:]]
    frame = dask.dataframe.from_delayed([dask.delayed(p) for p in parts], meta=whole.iloc[:0])
    vdask.to_csv(frame, str(tmp_path / "t.csv.vesk"), index=False)
    assert vesk.decompress((tmp_path / "t.csv.vesk").read_bytes()) == \
        whole.to_csv(index=False).encode()


def dies_once(data, marker):
    """data, after the first attempt has killed its worker process."""
    if not os.path.exists(marker):
        with open(marker, "w"):
            pass
        os.kill(os.getpid(), signal.SIGKILL)
    return data


def test_a_killed_worker_is_replaced_and_the_archive_is_whole(client, tmp_path, mvesk):
    data = sample(3 * B, seed=4)
    (tmp_path / "d").write_bytes(data)
    mvesk(["-1", f"-b{B}", "-k", "d"], tmp_path)
    parts = delayed_slices(data, [B, 2 * B])
    parts[1] = dask.delayed(dies_once, pure=True)(parts[1], str(tmp_path / "died"))
    vdask.to_blocks(parts, str(tmp_path / "ours"), 1, name="d")
    assert (tmp_path / "died").exists()
    assert (tmp_path / "ours").read_bytes() == (tmp_path / "d.vesk").read_bytes()
    assert leftovers(tmp_path) == []
    client.wait_for_workers(4)


def fails(data):
    raise RuntimeError("this partition fails")


def damages_the_first_part(data, directory):
    """data, once the first partition's part exists and has had a byte changed."""
    while True:  # waits for the event "the part is there"
        found = [os.path.join(directory, d, "000000") for d in os.listdir(directory)
                 if d.endswith(".parts")]
        if found and os.path.exists(found[0]):
            break
        time.sleep(0.01)  # polling for the event "the part is there", not a fixed delay
    with open(found[0], "r+b") as f:
        f.seek(40)
        byte = f.read(1)
        f.seek(40)
        f.write(bytes([byte[0] ^ 1]))
    return data


@pytest.mark.parametrize("how", ["a partition fails", "a part is damaged"])
def test_a_failed_write_leaves_nothing(client, tmp_path, how):
    (tmp_path / "out").mkdir()
    parts = delayed_slices(sample(3 * B, seed=5), [B, 2 * B])
    if how == "a partition fails":
        parts[2] = dask.delayed(fails)(parts[2])
        error = RuntimeError
    else:
        parts[2] = dask.delayed(damages_the_first_part)(parts[2], str(tmp_path / "out"))
        error = OSError
    with pytest.raises(error, match="fails|part 1 .* is not what its task wrote"):
        vdask.to_blocks(parts, str(tmp_path / "out" / "t.vesk"), 1)
    assert os.listdir(tmp_path / "out") == []


def test_storage_that_is_not_local_is_joined_by_streaming(client, tmp_path):
    from fsspec.implementations.dirfs import DirFileSystem
    from fsspec.implementations.local import LocalFileSystem

    fsspec.register_implementation("vesk-test-dir", DirFileSystem, clobber=True)
    options = {"path": str(tmp_path), "fs": LocalFileSystem()}
    data = sample(2 * B + 5, seed=6)
    vdask.to_blocks(delayed_slices(data, [B]), "vesk-test-dir://remote.vesk", 1,
                    storage_options=options)
    assert vesk.decompress((tmp_path / "remote.vesk").read_bytes()) == data
    assert vesk.list_blocks(tmp_path / "remote.vesk")[0].segments[0].name == "remote"
    assert leftovers(tmp_path) == []


def test_http_storage_cannot_be_written_and_is_left_alone(client, http_server):
    with pytest.raises(NotImplementedError):
        vdask.to_blocks(delayed_slices(b"abc\n", []), f"{http_server.url}/t.vesk", 1)
    assert os.listdir(http_server.root) == []


def test_dask_own_writer_makes_an_archive_per_partition(client, tmp_path):
    vdask.register(client)
    frame = dask.dataframe.from_pandas(frame_of(50), npartitions=2)
    names = frame.to_csv(str(tmp_path / "p-*.csv.vesk"), compression="vesk", index=False)
    got = b"".join(vesk.decompress(open(n, "rb").read()) for n in sorted(names))
    assert got.count(b"id,name,value\n") == 2


def test_the_command_takes_the_archive_back(client, tmp_path):
    path = os.environ.get("MVESK")
    if not path:
        pytest.skip("MVESK names no mvesk binary")
    data = sample(4 * B, seed=8)
    vdask.to_blocks(delayed_slices(data, [B, 3 * B]), str(tmp_path / "c.vesk"), 1)
    done = subprocess.run([path, "-d", "c.vesk"], cwd=tmp_path, capture_output=True)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "c").read_bytes() == data
