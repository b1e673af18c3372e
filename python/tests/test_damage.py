"""The damage campaign through the package's readers.

Archives laid out as mvesk writes them (one file in blocks, from
compress_block; two files under -c, from mvesk itself) are damaged: bits of
every block's locator tag and header flipped, random single-bit flips, each
block removed, adjacent blocks swapped, cuts around every block boundary.
vesk.decompress and vesk.open(...).read() must each return exactly the stored
bytes or raise; the one other success allowed is for a copy made of whole
blocks in which every continuation segment starts where its file has got to
(a cut at a block boundary, the last block removed), which is a sound archive
of what those blocks hold. The C++ campaigns run the larger tables; this one
keeps to a representative part, as each case builds models of tens of
megabytes.
"""

import io
import os
import random

import pytest

import vesk
from conftest import sample

TAG = bytes([0x37, 0x6B, 0x53, 0x74, 0xA0, 0x31, 0x83, 0xD3, 0x8C, 0xB2, 0x28, 0xB0, 0xD3])
HEADER = ["magic 0", "magic 1", "magic 2", "format level", "machine type", "hsize low",
          "hsize high", "hh", "hm", "ph", "pm", "component count"]
SEED = int(os.environ.get("VESK_DAMAGE_SEED", random.randrange(1 << 30)))


def layout(archive, files):
    """Per block, its segments as (name, offset, data), from the listing."""
    blocks, current = [], None
    for b in vesk.list_blocks(archive):
        segs = []
        for s in b.segments:
            size, _, offset = s.comment.partition("+")
            offset = int(offset or 0)
            if s.name or current is None:
                current = s.name
            segs.append((s.name, offset, files[current][offset:offset + int(size)]))
        blocks.append(segs)
    return blocks


def holds(blocks, order):
    """What a sound archive of these blocks holds, or None when it is not one."""
    out, got, started = b"", 0, False
    for i in order:
        for name, offset, data in blocks[i]:
            if name:
                started, got = True, 0
            elif not started or offset != got:
                return None
            got += len(data)
            out += data
    return out


def flipped(archive, at, bit):
    b = bytearray(archive)
    b[at] ^= 1 << bit
    return bytes(b)


def cases(archive, starts):
    """(name, damaged copy, blocks it consists of or None)."""
    ends = starts[1:] + [len(archive)]
    pieces = [archive[s:e] for s, e in zip(starts, ends)]
    n = len(pieces)
    out = []
    for i, s in enumerate(starts):
        for k in range(len(TAG) + len(HEADER)):
            every = i == n - 1 and k < len(TAG)
            what = f"tag byte {k}" if k < len(TAG) else HEADER[k - len(TAG)]
            for bit in range(8) if every else (0, 7):
                out.append((f"block {i + 1} {what} bit {bit}", flipped(archive, s + k, bit), None))
    rng = random.Random(SEED)
    for _ in range(30):
        at, bit = rng.randrange(len(archive)), rng.randrange(8)
        out.append((f"byte {at} bit {bit} (random, seed {SEED})", flipped(archive, at, bit), None))
    for r in range(n):
        order = [b for b in range(n) if b != r]
        out.append((f"block {r + 1} removed", b"".join(pieces[b] for b in order), order))
    for s in range(n - 1):
        order = list(range(n))
        order[s], order[s + 1] = order[s + 1], order[s]
        out.append((f"blocks {s + 1} and {s + 2} swapped", b"".join(pieces[b] for b in order),
                    order))
    offsets = {len(archive) - d for d in (1, 2, 21)}
    for s in starts:
        offsets |= {max(s - d, 0) for d in (1, 2, 21)} | set(range(s, s + len(TAG) + 8))
    for at in sorted(o for o in offsets if o < len(archive)):
        order = [b for b in range(n) if starts[b] < at] if at in starts else None
        out.append((f"cut at {at}", archive[:at], order))
    return out


def shifts(archive, starts):
    """Bytes inserted into and lost from each block's start: a byte inserted
    before, and each byte deleted from, every position from the last two
    bytes of the block before to the end of the header start; each magic
    byte set to 0x00 and 0x20; a tag overwritten by 12 and 14 other bytes.
    None is a sound archive."""
    out = []
    for i, s in enumerate(starts):
        magic = s + len(TAG) if archive[s:s + len(TAG)] == TAG else s
        for at in range(max(s - 2, 0), magic + 5):
            where = f"block {i + 1} byte {at - magic} from the magic"
            out.append((f"{where} inserted before", archive[:at] + b"U" + archive[at:], None))
            out.append((f"{where} deleted", archive[:at] + archive[at + 1:], None))
        for k in range(3):
            for v in (0x00, 0x20):
                b = bytearray(archive)
                b[magic + k] = v
                out.append((f"block {i + 1} magic byte {k} set to {v}", bytes(b), None))
        if magic > s:
            for n in (12, 14):
                out.append((f"block {i + 1} tag overwritten by {n} bytes",
                            archive[:s] + b"j" * n + archive[magic:], None))
    return out


def read_whole(archive):
    return vesk.decompress(archive)


def read_streaming(archive):
    with vesk.open(io.BytesIO(archive)) as f:
        return f.read()


def read_listing(archive):
    """The block count of the listing, which must be every block's."""
    return len(vesk.list_blocks(archive))


def read_dask(archive, tmp=[]):
    import dask
    import tempfile
    import vesk.dask as vdask
    if not tmp:
        tmp.append(tempfile.mkdtemp(prefix="vesk_damage_"))
    path = os.path.join(tmp[0], "a.vesk")
    with open(path, "wb") as f:
        f.write(archive)
    return b"".join(dask.compute(*vdask.read_blocks(path), scheduler="synchronous"))


def campaign(archive, files, table=None, readers=(read_whole, read_streaming)):
    data = b"".join(files.values())
    blocks = layout(archive, files)
    starts = [b.offset for b in vesk.list_blocks(archive)]
    assert starts[0] == 0 and archive[:len(TAG)] == TAG
    if table is None:
        table = cases(archive, starts)
    report = []
    for read in readers:
        expected = len(starts) if read is read_listing else data
        assert read(archive) == expected
        wrong = []
        for name, damaged, order in table:
            try:
                got = read(damaged)
            except (vesk.Error, MemoryError):
                continue
            sound = holds(blocks, order) if order is not None else None
            if read is read_listing and order is not None:
                continue  # an archive of whole blocks lists as one
            if got != expected and got != sound:
                wrong.append(f"{name}: {got if read is read_listing else len(got)} returned")
        if wrong:
            report.append(f"{read.__name__}: {len(wrong)} wrong successes of {len(table)} "
                          f"(seed {SEED}): " + "; ".join(wrong[:8]))
    assert not report, "\n".join(report)


def test_one_file_in_blocks():
    data = sample(1200)
    archive = b"".join(vesk.compress_block(data[i:i + 400], level=1, name="f", offset=i)
                       for i in range(0, 1200, 400))
    campaign(archive, {"f": data})


def test_two_files_concatenated_across_blocks(mvesk, tmp_path):
    files = {"A": sample(600, 2), "B": sample(600, 3)}
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    archive = mvesk(["-1", "-b400", "-c", "A", "B"], tmp_path)
    assert [[s.name for s in b.segments] for b in vesk.list_blocks(archive)] == \
        [["A"], ["", "B"], [""]]
    campaign(archive, files)


def test_shifted_tags_and_magics_of_each_writer():
    # A block hidden by a byte inserted into or lost from its tag or around
    # its magic must not leave the archive reading as a shorter whole: for
    # the program's archive of a file (one tag per block) and for vesk.compress
    # with a block size, which writes as the program does for a pipe (one tag,
    # then blocks back to back, each stating where it stands), whose blocks
    # removed, repeated or swapped are then seen too.
    data = sample(1100, 9)
    files = {"f": data}
    archive = b"".join(vesk.compress_block(data[i:i + 400], level=1, name="f", offset=i)
                       for i in range(0, 1100, 400))
    starts = [b.offset for b in vesk.list_blocks(archive)]
    readers = (read_whole, read_streaming, read_listing, read_dask)
    campaign(archive, files, shifts(archive, starts), readers)

    stream = vesk.compress(data, level=1, block_size=400)
    listed = vesk.list_blocks(stream)
    assert [s.comment for b in listed for s in b.segments] == ["-1", "-1+400", "-1+800"]
    starts = [b.offset for b in listed]
    pieces = [stream[s:e] for s, e in zip(starts, starts[1:] + [len(stream)])]
    table = shifts(stream, starts)
    campaign(stream, {"": data}, table, (read_dask,))
    # The Dask blocks decode one by one; the readers that decode in order see
    # where each block starts.
    for name, order in [("block 2 removed", [0, 2]), ("block 1 removed", [1, 2]),
                        ("blocks 2 and 3 swapped", [0, 2, 1]), ("block 2 twice", [0, 1, 1, 2])]:
        table.append((name, b"".join(pieces[i] for i in order), None))
    campaign(stream, {"": data}, table, (read_whole, read_streaming))
    # A listing decodes nothing: it sees a block repeated or out of order,
    # which begins where an earlier one did, but not a lost one.
    for order in ([0, 2, 1], [0, 1, 1, 2]):
        with pytest.raises(vesk.Error, match="missing or out of order"):
            vesk.list_blocks(b"".join(pieces[i] for i in order))
