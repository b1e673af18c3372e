"""Many files at once across a cluster of 4 worker processes, outputs on any file
system, and the command's progress line."""

import os
import subprocess
import sys

import pytest

distributed = pytest.importorskip("distributed")
fsspec = pytest.importorskip("fsspec")

import vesk
import vesk.distributed as vd
from conftest import sample
from vesk.distributed.__main__ import progress_line

BLOCK = 20000


SIZES = {"a.bin": 3 * BLOCK + 17, "b.bin": 0, "c.bin": BLOCK, "d.bin": 2 * BLOCK - 1}


@pytest.fixture
def files(tmp_path, mvesk):
    """Files of several sizes in tmp_path, and mvesk's archive of each (-1 -b20000)."""
    expected = {}
    for i, (name, size) in enumerate(SIZES.items()):
        (tmp_path / name).write_bytes(sample(size, seed=i))
        mvesk(["-1", f"-b{BLOCK}", "-k", name], tmp_path)
        expected[name] = (tmp_path / (name + ".vesk")).read_bytes()
        (tmp_path / (name + ".vesk")).unlink()
    return tmp_path, expected


def test_many_files_at_once_each_as_mvesk_makes_it(client, files, monkeypatch):
    tmp, expected = files
    monkeypatch.chdir(tmp)
    seen, reports = [], []
    outs = vd.compress_files(client, ["*.bin", "missing.bin"], level=1, block_size=BLOCK,
                             return_exceptions=True, window=3,
                             progress=lambda done, total: seen.append((done, total)),
                             report=lambda *r: reports.append(r))
    assert outs[:4] == [n + ".vesk" for n in SIZES] and isinstance(outs[4], FileNotFoundError)
    for name in SIZES:
        assert (tmp / (name + ".vesk")).read_bytes() == expected[name], name
    total = sum(os.path.getsize(tmp / name) for name in SIZES)
    assert seen[-1] == (total, total) and seen == sorted(seen)
    assert [r for r in reports if r[0] == "a.bin"] == [("a.bin", k, 4) for k in range(1, 5)]
    assert len(reports) == 4 + 1 + 1 + 2
    for name in SIZES:
        os.rename(name, name + ".orig")
    assert vd.decompress_files(client, "*.bin.vesk") == list(SIZES)
    for name in SIZES:
        assert (tmp / name).read_bytes() == (tmp / (name + ".orig")).read_bytes()
    with pytest.raises(FileNotFoundError):
        vd.compress_files(client, ["a.bin", "missing.bin"], level=1)


def test_a_failing_file_ends_alone_or_ends_the_run(client, files, monkeypatch):
    tmp, expected = files
    monkeypatch.chdir(tmp)
    damaged = bytearray(expected["a.bin"])
    b = vesk.list_blocks(bytes(damaged))[2]
    damaged[b.offset + b.length - 2] ^= 1  # its stored SHA-1
    (tmp / "a.vesk").write_bytes(bytes(damaged))
    (tmp / "c.vesk").write_bytes(expected["c.bin"])
    outs = vd.decompress_files(client, ["a.vesk", "c.vesk"], return_exceptions=True)
    assert isinstance(outs[0], vesk.Error) and "a.vesk: block 3: checksum mismatch" in str(outs[0])
    assert outs[1] == "c" and (tmp / "c").read_bytes() == (tmp / "c.bin").read_bytes()
    assert not (tmp / "a").exists()
    with pytest.raises(vesk.Error, match="a.vesk: block 3: checksum mismatch"):
        vd.decompress_files(client, ["c.vesk", "a.vesk"])
    assert not [n for n in os.listdir(tmp) if n.endswith(".part")]


def test_an_output_on_another_file_system(client, files):
    # The client writes the output, so a file system of the client's own will do.
    tmp, expected = files
    memory = fsspec.filesystem("memory")
    out = vd.compress_file(client, tmp / "a.bin", "memory://made/a.bin.vesk", level=1,
                           block_size=BLOCK, name="a.bin")
    assert out == "memory://made/a.bin.vesk"
    assert memory.cat("/made/a.bin.vesk") == expected["a.bin"]
    assert memory.ls("/made", detail=False) == ["/made/a.bin.vesk"]


def test_the_command_line_takes_many_files_and_globs(client, files):
    tmp, expected = files
    env = dict(os.environ)
    package_dir = os.path.dirname(os.path.dirname(os.path.abspath(vesk.__file__)))
    env["PYTHONPATH"] = os.pathsep.join([package_dir, env.get("PYTHONPATH", "")])
    run = subprocess.run([sys.executable, "-m", "vesk.distributed", "--scheduler",
                          client.scheduler.address, "-1", "-b", str(BLOCK), "-v",
                          "[ab].bin", "nothing*.bin", "c.bin", "d.bin"],
                         cwd=tmp, env=env, capture_output=True, text=True)
    assert run.returncode == 1, run.stderr
    for name in SIZES:
        assert (tmp / (name + ".vesk")).read_bytes() == expected[name], name
    assert "a.bin: block 4 of 4" in run.stderr and "d.bin -> d.bin.vesk" in run.stderr
    assert "nothing*.bin" in run.stderr and "No such file" in run.stderr
    assert "%" not in run.stderr  # no progress line where standard error is no terminal


@pytest.mark.parametrize("done,total,seconds,line", [
    (12_300_000, 29_100_000, 12.3 / 3.1, " 42.3%  12.3 MB of 29.1 MB  3.1 MB/s  0:05 left"),
    (0, 5_000_000_000, 2.0, "  0.0%  0 kB of 5.00 GB  0 kB/s  --:-- left"),
    (850_000, 850_000, 0.5, "100.0%  850 kB of 850 kB  1.7 MB/s  0:00 left"),
    (1_000_000, 4_000_000_000, 1.0, "  0.0%  1.0 MB of 4.00 GB  1.0 MB/s  1:06:39 left"),
    (0, 0, 0.0, "100.0%  0 kB of 0 kB  0 kB/s  --:-- left"),
])
def test_the_progress_line_reads_as_the_programs(done, total, seconds, line):
    assert progress_line(done, total, seconds) == line


@pytest.mark.parametrize("argv", [["-b", "-1", "f"], ["-b", "2147483648", "f"],
                                  ["-o", "x", "f", "g"], ["-d", "--name", "n", "f"]])
def test_the_command_line_refuses_bad_usage(argv, capsys):
    from vesk.distributed.__main__ import parse
    with pytest.raises(SystemExit) as stop:
        parse(argv)
    assert stop.value.code == 2 and "error:" in capsys.readouterr().err
