"""Programs written for lzma, run on VESK archives by replacing the module.

Each program is run on lzma's own data first (so it is a genuine lzma
program), then on VESK archives of one block, of many blocks, cut at the
edges that matter, and followed by trailing bytes: it either returns the
data exactly or fails loudly (EOFError, vesk.Error), never returns a part
as though it were all.
"""

import io
import lzma
import os
import subprocess
import sys
import textwrap

import pytest

import vesk
from conftest import sample

CHUNK = 1000


# The three programs, as they are written for lzma: `mod` is the module, and
# `new` the module's decompressor class (lzma.LZMADecompressor, vesk.Decompressor).

def read_lines(mod, path):
    """Iteration over the opened file, without `with`, then in text mode."""
    binary = b"".join(line for line in mod.open(path))
    with mod.open(path, "rt", encoding="latin-1", newline="") as f:
        text = "".join(line for line in f)
    loose = "".join(line for line in mod.open(path, "rt", encoding="latin-1", newline=""))
    assert text.encode("latin-1") == binary and loose == text
    return binary


def read_until_eof(new, path):
    """A decompressor fed a file's chunks until it says the stream ended."""
    d = new()
    out = []
    with open(path, "rb") as f:
        while not d.eof:
            chunk = f.read(CHUNK)
            if not chunk and getattr(d, "needs_input", True) and new is lzma.LZMADecompressor:
                raise EOFError("lzma: input ended before the stream")  # lzma would loop
            out.append(d.decompress(chunk))
    return b"".join(out)


def read_in_pieces(new, path, max_length=700):
    """Output of at most max_length bytes a call, input read when asked for."""
    d = new()
    out = []
    with open(path, "rb") as f:
        while not d.eof:
            if d.needs_input:
                chunk = f.read(CHUNK)
                if not chunk and new is lzma.LZMADecompressor:
                    raise EOFError("lzma: input ended before the stream")  # lzma would loop
            else:
                chunk = b""
            piece = d.decompress(chunk, max_length)
            assert len(piece) <= max_length
            out.append(piece)
    return b"".join(out)


PROGRAMS = {
    "lines": lambda mod, path: read_lines(mod, path),
    "eof loop": lambda mod, path: read_until_eof(mod.LZMADecompressor if mod is lzma
                                                 else mod.Decompressor, path),
    "max_length": lambda mod, path: read_in_pieces(mod.LZMADecompressor if mod is lzma
                                                   else mod.Decompressor, path),
}


def variants(data):
    """(name, archive, whether the program must return data) of VESK archives."""
    one = vesk.compress(data, 1)
    many = vesk.compress(data, 1, block_size=len(data) // 5)
    blocks = vesk.list_blocks(many)
    last = blocks[-1].offset
    yield "one block", one, True
    yield "many blocks", many, True
    yield "trailing junk", many + b"this is not a block", True
    for name, cut in (("cut in the last trailer", len(many) - 3),
                      ("cut before the last byte", len(many) - 1),
                      ("cut in the coded data", len(one) // 2),
                      ("cut in the last block's tag", last + 5),
                      ("cut in the last block's header", last + 20)):
        yield name, (one if "coded" in name else many)[:cut], False


@pytest.mark.parametrize("program", sorted(PROGRAMS))
def test_lzma_programs_work_or_fail_loudly(program, tmp_path):
    data = b"".join(line + b"\n" for line in sample(60000).split(b" the "))
    run = PROGRAMS[program]
    xz = tmp_path / "data.xz"
    xz.write_bytes(lzma.compress(data))
    assert run(lzma, xz) == data
    for name, archive, whole in variants(data):
        path = tmp_path / "data.vesk"
        path.write_bytes(archive)
        if whole:
            assert run(vesk, path) == data, name
        else:
            with pytest.raises(EOFError, match="cut"):
                run(vesk, path)


def test_an_empty_input_fails_instead_of_waiting(tmp_path):
    empty = tmp_path / "empty.vesk"
    empty.write_bytes(b"")
    for program in ("eof loop", "max_length"):
        with pytest.raises(vesk.Error, match="no archive found"):
            PROGRAMS[program](vesk, empty)


def read_with_object(archive):
    d = vesk.decompressobj()
    return d.decompress(archive) + d.flush()


def test_every_stream_reader_says_cut_as_eof_and_damage_as_error():
    data = sample(20000)
    archive = vesk.compress(data, 1, block_size=6000)
    damaged = bytearray(archive)
    damaged[len(archive) // 2] ^= 0x10
    readers = {
        "decompress": vesk.decompress,
        "open": lambda a: vesk.open(io.BytesIO(a)).read(),
        "decompressobj": read_with_object,
    }
    for name, read in readers.items():
        assert read(archive) == data, name
        with pytest.raises(vesk.CutError, match="archive cut short"):
            read(archive[:-10])
        with pytest.raises(vesk.Error) as raised:
            read(bytes(damaged))
        assert not isinstance(raised.value, EOFError), (name, raised.value)


PEAK = textwrap.dedent("""
    import resource, sys
    import vesk
    path, chunk = sys.argv[1], int(sys.argv[2])
    d = vesk.decompressobj()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    size = 0
    with open(path, "rb") as f:
        while block := f.read(chunk):
            size += len(d.decompress(block))
    size += len(d.flush())
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(size, after - before)
""")


def test_decompressobj_memory_is_the_model_and_the_chunks(tmp_path):
    # 50 MB in one block. Handed out whole at the block's end, the data alone
    # would take 50 MB; decoded as it comes, the model and a few MB suffice.
    size = 50 * 1000 * 1000
    data = sample(1 << 20) * (size // (1 << 20) + 1)
    path = tmp_path / "one.vesk"
    path.write_bytes(vesk.compress(data[:size], 1))
    del data
    done = subprocess.run([sys.executable, "-c", PEAK, str(path), str(1 << 16)],
                          capture_output=True, text=True, check=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    decoded, growth_kib = map(int, done.stdout.split())
    assert decoded == size
    model = vesk.list_blocks(str(path))[0].memory
    assert growth_kib * 1024 < model + 8 * 1000 * 1000, (growth_kib, model)
