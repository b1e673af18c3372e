"""The package's types: mypy --strict accepts the package and a user's script
that uses it as documented, and rejects the mistakes its types exist to catch."""

import os
import shutil
import subprocess
import textwrap

import pytest

import vesk

MYPY = shutil.which("mypy")
pytestmark = pytest.mark.skipif(MYPY is None, reason="mypy is not installed")
PACKAGE_ROOT = os.path.dirname(os.path.dirname(vesk.__file__))

GOOD = """
    import io
    import vesk

    archive: bytes = vesk.compress(b"data", level=vesk.levels[0])
    data: bytes = vesk.decompress(bytearray(archive), max_memory=None)
    with vesk.open("x.vesk", "wb", level=1) as f:
        written: int = f.write(memoryview(b"abc"))
    with vesk.open("x.vesk") as f:
        chunk: bytes = f.read(10)
        for line in f:
            first: bytes = line
    with vesk.open("x.vesk", "rt", encoding="utf-8") as t:
        text: str = t.read()
    d = vesk.decompressobj(max_memory=10**9)
    out: bytes = d.decompress(archive, max_length=100) + d.flush()
    done: bool = d.eof and d.needs_input
    rest: bytes = d.unused_data
    c = vesk.compressobj(level=2, block_size=0)
    packed: bytes = c.compress(b"x") + c.flush()
    bound: int = vesk.compress_bound(len(data), 2)
    size = vesk.decompressed_size(archive)
    if size is not None:
        total: int = size
    for block in vesk.list_blocks(archive):
        where: int = block.offset + block.length
        names = [s.name for s in block.segments]
    try:
        vesk.decompress(archive[:-3])
    except vesk.CutError as e:
        cut: EOFError = e
    except vesk.Error as e:
        damaged: ValueError = e
"""

BAD = {
    "text is not bytes": 'vesk.compress("text")',
    "a text file reads str": 'b: bytes = vesk.open("x.vesk", "rt").read()',
    "a binary file reads bytes": 's: str = vesk.open("x.vesk", "rb").read()',
    "no such mode": 'vesk.open("x.vesk", "rw")',
    "level is a number": 'vesk.compress(b"x", level="2")',
    "max_length is a number": 'vesk.decompressobj().decompress(b"", max_length=None)',
    "encoding is for text": 'vesk.open("x.vesk", "rb", encoding="utf-8")',
}


def mypy(tmp_path, name, source):
    script = tmp_path / f"{name}.py"
    script.write_text(textwrap.dedent(source))
    return subprocess.run([MYPY, "--strict", "--no-incremental", "--cache-dir", os.devnull,
                           str(script)], capture_output=True, text=True, cwd=tmp_path,
                          env=dict(os.environ, MYPYPATH=PACKAGE_ROOT))


def test_the_package_is_strictly_typed():
    done = subprocess.run([MYPY, "--strict", "--no-incremental", "--cache-dir", os.devnull,
                           "-m", "vesk"], capture_output=True, text=True, cwd=PACKAGE_ROOT,
                          env=dict(os.environ, MYPYPATH=PACKAGE_ROOT))
    assert done.returncode == 0, done.stdout + done.stderr


def test_a_users_script_checks_and_its_mistakes_do_not(tmp_path):
    done = mypy(tmp_path, "good", GOOD)
    assert done.returncode == 0, done.stdout + done.stderr
    for i, (what, line) in enumerate(BAD.items()):
        done = mypy(tmp_path, f"bad{i}", "import vesk\n" + line + "\n")
        assert done.returncode == 1 and "error:" in done.stdout, (what, done.stdout)
