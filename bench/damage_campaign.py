#!/usr/bin/python3
"""Counts how the built mvesk and the Python package treat damaged copies of archives.

    bench/damage_campaign.py build/mvesk [--size 6000] [--block 1000]
        [--source file|pipe|python] [--files 1|2] [--readers d,cd,...]
        [--python build/python] [--random 300] [--seed 1] [--jobs 6] [--show 20]

Compresses a deterministic text of --size bytes at level 1 in blocks of
--block bytes, then damages the archive in every way below and hands each
damaged copy to every reader, the program's in a fresh directory each. The
archive comes from --source: file (one file, or with --files 2 two files of
half the size under -c, so that blocks hold named and continuation segments
of both), pipe (mvesk reading standard input: one tag, then blocks back to
back) or python (vesk.compress with a block size, the same layout).

  tag      every bit of every block's locator tag flipped
  header   every bit of the 12 bytes after each tag flipped (magic, format
           level, machine type, hsize and the first description bytes)
  shift    a byte inserted before, and each byte deleted from, every position
           from the last two bytes of the block before to the end of the
           header start (magic, level, machine); each magic byte set to 0x00
           and to 0x20; each tag overwritten by 12 and by 14 other bytes
  random   --random single-bit flips anywhere (seeded by --seed)
  remove   each block removed
  twice    each block repeated
  swap     each pair of adjacent blocks swapped
  cut      the archive cut at every offset

Readers (--readers, comma-separated; all that apply by default):
  d        mvesk -d ARCHIVE               e      mvesk -e ARCHIVE (named files)
  cd       mvesk -c -d ARCHIVE            stdin  mvesk -d -c < ARCHIVE
  l        mvesk -l ARCHIVE (a success must list every block)
  py-decompress, py-open, py-decompressobj, py-list_blocks
           vesk.decompress, vesk.open(...).read(), vesk.decompressobj fed
           4096 bytes a call until eof, vesk.list_blocks; in this process,
           importing vesk from --python

Each run is sorted into one outcome:

  exact            success, every output exactly the input, the archive deleted
                   (-d) or kept (-e, -c)
  failed           exit 1 (or an exception), the archive kept unchanged, every
                   output absent or a correct beginning of its input, nothing
                   else left behind
  wrong success    success and some output not exactly its input
  (boundary)       of those, the ones where the damaged archive is whole blocks
                   of the original in which every continuation segment starts
                   where its input has got to (a cut at a block boundary, the
                   last block removed, a block of whole inputs removed, the
                   first block repeated) and the outputs hold exactly those
                   blocks: such an archive cannot be told from the archive of
                   other inputs
  wrong beginning  exit 1 and some output that is not a beginning of its input
  archive lost     exit 1 and the archive gone or changed
  left behind      exit 1 and other files left in the directory
  crashed          any other exit status, a signal, or no end within 60 s

Printed: one line per reader with its wrong successes (besides the boundary
ones) and wrong beginnings, then the counts per outcome and per kind of
damage, and the names of up to --show cases of every bad outcome.
"""

import argparse
import collections
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile

TAG = bytes([0x37, 0x6B, 0x53, 0x74, 0xA0, 0x31, 0x83, 0xD3, 0x8C, 0xB2, 0x28, 0xB0, 0xD3])
HEADER_FIELDS = ["magic 0", "magic 1", "magic 2", "format level", "machine type",
                 "hsize low", "hsize high", "description 2", "description 3",
                 "description 4", "description 5", "description 6"]
WORDS = ("the of and block model context mixing archive stream segment coder weight "
         "predict learn byte bit hash table order match state count update").split()


def sample(size, seed=1):
    rng = random.Random(seed)
    parts, n = [], 0
    while n < size:
        w = rng.choice(WORDS) if rng.random() < 0.9 else str(rng.randrange(100000))
        parts.append(w)
        n += len(w) + 1
    return " ".join(parts).encode()[:size]


def block_starts(archive):
    """Where each block begins: at its tag, or, for a block written right
    after another without one, at its magic."""
    starts, p = [], archive.find(TAG)
    while p >= 0:
        starts.append(p)
        p = archive.find(TAG, p + 1)
    p = archive.find(b"\xffvSK\x01\x01")
    while p >= 0:
        if p + 1 not in starts and archive[p + 1 - len(TAG):p + 1] != TAG:
            starts.append(p + 1)
        p = archive.find(b"\xffvSK\x01\x01", p + 1)
    return sorted(starts)


def flipped(archive, at, bit):
    b = bytearray(archive)
    b[at] ^= 1 << bit
    return bytes(b)


def slices(sizes, block):
    """Per block, its segments as (input, offset, size): the inputs' bytes in a
    row cut into blocks of block bytes, as mvesk -bN (-c) writes them."""
    blocks, i, off = [], 0, 0
    while i < len(sizes) and sizes[i] == 0:
        i += 1
    while i < len(sizes):
        room, segs = block, []
        while room > 0 and i < len(sizes):
            n = min(room, sizes[i] - off)
            segs.append((i, off, n))
            room -= n
            off += n
            while i < len(sizes) and off == sizes[i]:
                i, off = i + 1, 0
        blocks.append(segs)
    return blocks


def shifted(archive, starts):
    """(name, damaged archive) for the shift kind."""
    out = []
    for i, s in enumerate(starts):
        magic = s + len(TAG) if archive[s:s + len(TAG)] == TAG else s
        for at in range(max(s - 2, 0), magic + 5):
            where = f"block {i + 1} byte {at - magic} from the magic"
            out.append((f"{where} inserted before", archive[:at] + b"U" + archive[at:]))
            out.append((f"{where} deleted", archive[:at] + archive[at + 1:]))
        for k in range(3):
            for v in (0x00, 0x20):
                b = bytearray(archive)
                b[magic + k] = v
                out.append((f"block {i + 1} magic byte {k} set to {v:#04x}", bytes(b)))
        if magic > s:
            for n in (12, 14):
                out.append((f"block {i + 1} tag overwritten by {n} bytes",
                            archive[:s] + b"j" * n + archive[magic:]))
    return out


def sound(layout, order):
    """Bytes of the inputs in a row that a sound archive of these whole blocks
    holds (every continuation starting where its input has got to), as a list
    of (input, offset, size); None when a reader can see that it is damaged."""
    held, got, started = [], 0, False
    for b in order:
        for i, off, n in layout[b]:
            if off == 0:
                started, got = True, 0
            elif not started or off != got:
                return None
            got += n
            held.append((i, off, n))
    return held


def cases(archive, starts, layout, random_count, seed):
    """(kind, name, damaged archive, what it holds when it is a sound archive
    of whole blocks, else None)."""
    ends = starts[1:] + [len(archive)]
    blocks = [archive[s:e] for s, e in zip(starts, ends)]
    out = []
    for i, s in enumerate(starts):
        for k in range(len(TAG)):
            for bit in range(8):
                out.append(("tag", f"block {i + 1} tag byte {k} bit {bit}",
                            flipped(archive, s + k, bit), None))
        for k, field in enumerate(HEADER_FIELDS):
            for bit in range(8):
                out.append(("header", f"block {i + 1} {field} bit {bit}",
                            flipped(archive, s + len(TAG) + k, bit), None))
    for name, damaged in shifted(archive, starts):
        out.append(("shift", name, damaged, None))
    rng = random.Random(seed)
    for _ in range(random_count):
        at, bit = rng.randrange(len(archive)), rng.randrange(8)
        out.append(("random", f"offset {at} bit {bit}", flipped(archive, at, bit), None))
    n = len(blocks)
    for i in range(n):
        order = [b for b in range(n) if b != i]
        out.append(("remove", f"block {i + 1} removed", b"".join(blocks[b] for b in order),
                    sound(layout, order)))
    for i in range(n):
        order = list(range(i + 1)) + list(range(i, n))
        out.append(("twice", f"block {i + 1} twice", b"".join(blocks[b] for b in order),
                    sound(layout, order)))
    for i in range(n - 1):
        order = list(range(n))
        order[i], order[i + 1] = order[i + 1], order[i]
        out.append(("swap", f"blocks {i + 1} and {i + 2} swapped",
                    b"".join(blocks[b] for b in order), sound(layout, order)))
    for at in range(len(archive)):
        whole = sound(layout, [b for b in range(n) if starts[b] < at]) if at in starts else None
        out.append(("cut", f"cut at {at}", archive[:at], whole))
    return out


def held_bytes(inputs, whole):
    data = list(inputs.values())
    return b"".join(data[i][off:off + n] for i, off, n in whole)


def run_python(vesk, mode, inputs, damaged, whole, blocks):
    """Runs one case through a reader of the Python package."""
    import io
    try:
        if mode == "py-decompress":
            got = vesk.decompress(damaged)
        elif mode == "py-open":
            with vesk.open(io.BytesIO(damaged)) as f:
                got = f.read()
        elif mode == "py-decompressobj":
            d, got = vesk.decompressobj(), b""
            for at in range(0, len(damaged), 4096):
                if d.eof:
                    break
                got += d.decompress(damaged[at:at + 4096])
            if not d.eof:
                raise vesk.Error("the archive ended before its end")
        else:
            got = len(vesk.list_blocks(damaged))
    except (vesk.Error, MemoryError, EOFError):
        return "failed"
    except Exception:  # anything else is no way for a reader to fail
        return "crashed"
    if mode == "py-list_blocks":
        if got == blocks:
            return "exact"
        return "wrong success (boundary)" if whole is not None else "wrong success"
    if got == b"".join(inputs.values()):
        return "exact"
    if whole is not None and got == held_bytes(inputs, whole):
        return "wrong success (boundary)"
    return "wrong success"


def run_case(mvesk, mode, name, inputs, damaged, whole, blocks):
    """Runs one case in a fresh directory and returns its outcome."""
    d = tempfile.mkdtemp(prefix="damage_")
    try:
        path = os.path.join(d, name)
        with open(path, "wb") as f:
            f.write(damaged)
        args = {"d": ["-d"], "e": ["-e"], "cd": ["-c", "-d"], "l": ["-l"],
                "stdin": ["-d", "-c"]}[mode] + ([] if mode == "stdin" else [name])
        try:
            with open(path, "rb") as stdin:
                done = subprocess.run([mvesk] + args, cwd=d, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=60, check=False,
                                      stdin=stdin if mode == "stdin" else subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            return "crashed"
        if mode == "l":
            kept = open(path, "rb").read() == damaged
            if done.returncode == 0:
                if done.stdout.count(b"\nBlock ") == blocks and kept:
                    return "exact"
                return "wrong success (boundary)" if whole is not None else "wrong success"
            if done.returncode != 1:
                return "crashed"
            return "failed" if kept else "archive lost"
        # What each output should be, and what the run produced.
        if mode in ("cd", "stdin"):
            expected = {"(stdout)": b"".join(inputs.values())}
            got = {"(stdout)": done.stdout}
        elif mode == "d":
            expected = {name[:-len(".vesk")]: b"".join(inputs.values())}
            got = {}
        else:
            expected = dict(inputs)
            got = {}
        left = set(os.listdir(d)) - {name}
        for out in expected:
            if out in left:
                with open(os.path.join(d, out), "rb") as f:
                    got[out] = f.read()
        stray = left - set(expected)
        kept = os.path.exists(path) and open(path, "rb").read() == damaged
        if done.returncode == 0:
            if all(got.get(o) == expected[o] for o in expected) and not stray and \
                    (kept or mode == "d"):
                return "exact"
            if whole is not None:
                # The outputs must be exactly what the remaining blocks hold.
                data = list(inputs.values())
                if mode == "e":
                    held = {}
                    for i, off, n in whole:
                        held[list(inputs)[i]] = held.get(list(inputs)[i], b"") + \
                            data[i][off:off + n]
                    right = got == held and not stray
                else:
                    right = b"".join(got.values()) == held_bytes(inputs, whole)
                if right:
                    return "wrong success (boundary)"
            return "wrong success"
        if done.returncode != 1:
            return "crashed"
        if any(not expected[o].startswith(g) for o, g in got.items()):
            return "wrong beginning"
        if not kept:
            return "archive lost"
        if stray:
            return "left behind"
        return "failed"
    finally:
        shutil.rmtree(d, ignore_errors=True)


def make_archive(mvesk, source, files, data, block, python):
    """(inputs by name, archive name, archive bytes) for the source."""
    if source == "python":
        sys.path.insert(0, python)
        import vesk
        return {"": data}, "in.vesk", vesk.compress(data, level=1, block_size=block)
    work = tempfile.mkdtemp(prefix="damage_src_")
    try:
        if source == "pipe":
            archive = subprocess.run([mvesk, "-1", f"-b{block}"], input=data, check=True,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
            return {"": data}, "in.vesk", archive
        if files == 1:
            inputs = {"f": data}
        else:
            half = len(data) // 2
            inputs = {"A": data[:half], "B": data[half:]}
        for n, b in inputs.items():
            with open(os.path.join(work, n), "wb") as f:
                f.write(b)
        if files == 1:
            subprocess.run([mvesk, "-1", "-k", f"-b{block}", "f"], cwd=work, check=True,
                           stderr=subprocess.DEVNULL)
            with open(os.path.join(work, "f.vesk"), "rb") as f:
                return inputs, "f.vesk", f.read()
        archive = subprocess.run([mvesk, "-1", f"-b{block}", "-c"] + list(inputs), cwd=work,
                                 check=True, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL).stdout
        return inputs, "ab.vesk", archive
    finally:
        shutil.rmtree(work, ignore_errors=True)


PROGRAM_READERS = ("d", "cd", "e", "l", "stdin")
PYTHON_READERS = ("py-decompress", "py-open", "py-decompressobj", "py-list_blocks")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("mvesk")
    p.add_argument("--size", type=int, default=6000)
    p.add_argument("--block", type=int, default=1000)
    p.add_argument("--source", choices=("file", "pipe", "python"), default="file")
    p.add_argument("--files", type=int, choices=(1, 2), default=1)
    p.add_argument("--readers", default="")
    p.add_argument("--python", default=os.path.join(os.path.dirname(__file__), "..", "build",
                                                    "python"))
    p.add_argument("--random", type=int, default=300)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--jobs", type=int, default=6)
    p.add_argument("--show", type=int, default=20)
    a = p.parse_args()
    mvesk = os.path.abspath(a.mvesk)
    python = os.path.abspath(a.python)

    data = sample(a.size)
    inputs, name, archive = make_archive(mvesk, a.source, a.files, data, a.block, python)
    starts = block_starts(archive)
    sizes = [len(b) for b in inputs.values()]
    layout = slices(sizes, a.block)
    if a.source != "file" and a.size % a.block == 0:
        layout.append([(0, a.size, 0)])  # a full last block is followed by an empty one
    assert len(layout) == len(starts), (len(layout), len(starts))
    table = cases(archive, starts, layout, a.random, a.seed)
    readers = [r for r in a.readers.split(",") if r] or \
        [r for r in PROGRAM_READERS + PYTHON_READERS if r != "e" or a.source == "file"]
    print(f"{a.source} archive {len(archive)} bytes, {len(starts)} blocks, {len(table)} cases, "
          f"readers {', '.join(readers)}", flush=True)

    vesk = None
    if any(r in PYTHON_READERS for r in readers):
        sys.path.insert(0, python)
        import vesk
    summary = []
    outcomes = collections.defaultdict(collections.Counter)
    by_kind = collections.defaultdict(lambda: collections.defaultdict(collections.Counter))
    bad = collections.defaultdict(lambda: collections.defaultdict(list))
    for reader in readers:
        if reader in PYTHON_READERS:
            results = [(kind, case, run_python(vesk, reader, inputs, damaged, whole, len(starts)))
                       for kind, case, damaged, whole in table]
        else:
            with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
                futures = [(kind, case, pool.submit(run_case, mvesk, reader, name, inputs,
                                                    damaged, whole, len(starts)))
                           for kind, case, damaged, whole in table]
                results = [(kind, case, fut.result()) for kind, case, fut in futures]
        for kind, case, o in results:
            outcomes[reader][o] += 1
            by_kind[reader][kind][o] += 1
            if o not in ("exact", "failed"):
                bad[reader][o].append(case)
        c = outcomes[reader]
        summary.append(f"{reader:17s} wrong successes {c['wrong success']:5d}   wrong beginnings "
                       f"{c['wrong beginning']:5d}   (boundary {c['wrong success (boundary)']}, "
                       f"other bad {sum(c.values()) - c['exact'] - c['failed'] - c['wrong success'] - c['wrong beginning'] - c['wrong success (boundary)']})")
        print(summary[-1], flush=True)
    print()
    for reader in readers:
        print(f"{reader}:")
        for o, n in sorted(outcomes[reader].items()):
            print(f"{n:6d}  {o}")
        for kind, c in by_kind[reader].items():
            print(f"  {kind:7s} " + ", ".join(f"{o} {n}" for o, n in sorted(c.items())))
        for o, names in sorted(bad[reader].items()):
            print(f"  {o}: " + "; ".join(names[:a.show]) +
                  (" ..." if len(names) > a.show else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
