"""Compression across a Dask cluster of 4 worker processes on this machine."""

import os
import signal
import subprocess
import sys
import time

import pytest

distributed = pytest.importorskip("distributed")

import vesk
import vesk.distributed as vd
from conftest import sample

BLOCK = 20000


@pytest.fixture
def workdir(tmp_path, mvesk):
    """A file of several blocks and mvesk's archive of it (-1 -b20000), made in tmp_path."""
    data = sample(5 * BLOCK + 1234, seed=7)
    (tmp_path / "input.bin").write_bytes(data)
    mvesk(["-1", f"-b{BLOCK}", "-k", "input.bin"], tmp_path)
    return tmp_path, data, (tmp_path / "input.bin.vesk").read_bytes()


@pytest.mark.parametrize("send_data", [False, True])
def test_archive_equals_mvesk_and_decompresses(client, workdir, send_data):
    tmp, data, expected = workdir
    out = vd.compress_file(client, tmp / "input.bin", out=tmp / "ours.vesk", level=1,
                           block_size=BLOCK, name="input.bin", send_data=send_data, window=3)
    assert out == tmp / "ours.vesk"
    assert (tmp / "ours.vesk").read_bytes() == expected
    restored = vd.decompress_file(client, tmp / "ours.vesk", tmp / "restored",
                                  send_data=send_data)
    assert restored == tmp / "restored"
    assert (tmp / "restored").read_bytes() == data
    assert sorted(os.listdir(tmp)) == ["input.bin", "input.bin.vesk", "ours.vesk", "restored"]


def test_default_names_an_empty_file_and_attributes(client, tmp_path, mvesk, monkeypatch):
    (tmp_path / "empty").write_bytes(b"")
    mvesk(["-1", "-k", "empty"], tmp_path)
    expected = (tmp_path / "empty.vesk").read_bytes()
    monkeypatch.chdir(tmp_path)
    (tmp_path / "empty.vesk").unlink()
    os.chmod("empty", 0o640)
    os.utime("empty", ns=(1_000_000_000_000_000_000, 1_200_000_000_123_456_789))
    assert vd.compress_file(client, "empty", level=1) == "empty.vesk"
    assert (tmp_path / "empty.vesk").read_bytes() == expected
    made = os.stat("empty.vesk")
    assert (made.st_mode & 0o7777, made.st_mtime_ns) == (0o640, 1_200_000_000_123_456_789)
    (tmp_path / "empty").unlink()
    os.chmod("empty.vesk", 0o604)
    assert vd.decompress_file(client, "empty.vesk") == "empty"
    assert (tmp_path / "empty").read_bytes() == b""
    assert os.stat("empty").st_mode & 0o7777 == 0o604


@pytest.mark.parametrize("victim", ["running", "holding"])
def test_a_worker_killed_mid_run_still_gives_the_same_archive(client, tmp_path, mvesk, victim):
    # Level 2 and more blocks than workers, so that blocks are still being
    # coded when the first one is written. The worker killed then is one that
    # runs a task, or one that holds finished blocks not yet written.
    data = sample(10 * BLOCK, seed=3)
    (tmp_path / "input.bin").write_bytes(data)
    mvesk(["-2", f"-b{BLOCK}", "-k", "input.bin"], tmp_path)
    nannies = {n.worker_address: n for n in client.cluster.workers.values()}
    killed = []

    def unwritten(keys, written):
        # the run's keys end in the block's number
        return [k for k in keys
                if str(k).startswith("vesk-compress-") and int(k.rsplit("-", 1)[1]) > written]

    def kill_a_worker(written, total):
        if killed:
            return
        for _ in range(300):
            table = client.processing() if victim == "running" else client.has_what()
            found = {addr: unwritten(keys, written) for addr, keys in table.items()
                     if unwritten(keys, written)}
            if found:
                break
            time.sleep(0.1)
        assert found, f"no worker {victim} a block after the first was written"
        addr = max(found, key=lambda a: len(found[a]))
        os.kill(nannies[addr].pid, signal.SIGKILL)
        killed.append((written, total, found[addr]))

    vd.compress_file(client, tmp_path / "input.bin", tmp_path / "ours.vesk", level=2,
                     block_size=BLOCK, name="input.bin", progress=kill_a_worker)
    assert killed and killed[0][0] < killed[0][1]
    assert (tmp_path / "ours.vesk").read_bytes() == (tmp_path / "input.bin.vesk").read_bytes()
    client.wait_for_workers(4, timeout=60)  # the nanny has started a new one


def damaged(archive, block, where):
    """The archive with block `block` (from 1) changed in its checksum or its coded data."""
    b = vesk.list_blocks(archive)[block - 1]
    end = b.offset + b.length
    at = end - 2 if where == "checksum" else b.offset + b.length // 2
    changed = bytearray(archive)
    changed[at] ^= 0x10
    return bytes(changed)


@pytest.mark.parametrize("block,where", [(3, "checksum"), (2, "data")])
def test_a_damaged_block_fails_the_run_naming_it(client, workdir, block, where):
    tmp, data, expected = workdir
    (tmp / "bad.vesk").write_bytes(damaged(expected, block, where))
    (tmp / "bad").write_bytes(b"left alone")
    with pytest.raises(vesk.Error, match=f"bad.vesk: block {block}: "):
        vd.decompress_file(client, tmp / "bad.vesk")
    assert (tmp / "bad").read_bytes() == b"left alone"
    assert not [n for n in os.listdir(tmp) if n.endswith(".part")]


def test_a_block_over_the_memory_limit_is_refused(client, workdir):
    tmp, data, expected = workdir
    with pytest.raises(MemoryError, match="input.bin.vesk: block 1 needs more memory"):
        vd.decompress_file(client, tmp / "input.bin.vesk", tmp / "out", max_memory=10**6)
    assert not (tmp / "out").exists()


def test_an_output_that_is_the_input_is_refused(client, tmp_path):
    (tmp_path / "f").write_bytes(b"data")
    with pytest.raises(ValueError, match="would replace the input"):
        vd.compress_file(client, tmp_path / "f", out=tmp_path / "f")
    with pytest.raises(ValueError, match="would replace the input"):
        vd.decompress_file(client, tmp_path / "f", out=tmp_path / "f")
    assert (tmp_path / "f").read_bytes() == b"data"


def test_the_command_line(client, workdir):
    tmp, data, expected = workdir
    env = dict(os.environ)
    package_dir = os.path.dirname(os.path.dirname(os.path.abspath(vesk.__file__)))
    env["PYTHONPATH"] = os.pathsep.join([package_dir, env.get("PYTHONPATH", "")])
    address = client.scheduler.address
    run = subprocess.run([sys.executable, "-m", "vesk.distributed", "--scheduler", address,
                          "-1", "-b", str(BLOCK), "-v", "input.bin", "-o", "cli.vesk"],
                         cwd=tmp, env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert (tmp / "cli.vesk").read_bytes() == expected
    assert "input.bin: block 6 of 6" in run.stderr
    run = subprocess.run([sys.executable, "-m", "vesk.distributed", "--scheduler", address,
                          "-d", "cli.vesk"], cwd=tmp, env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert (tmp / "cli").read_bytes() == data
    run = subprocess.run([sys.executable, "-m", "vesk.distributed", "--scheduler", address,
                          "missing.bin"], cwd=tmp, env=env, capture_output=True, text=True)
    assert run.returncode == 1
    assert "missing.bin" in run.stderr and not (tmp / "missing.bin.vesk").exists()
