#!/usr/bin/python3
"""Counts how the built mvesk treats damaged copies of archives it made.

    bench/damage_campaign.py build/mvesk [--size 6000] [--block 1000]
        [--files 1|2] [--mode d|e|cd] [--random 300] [--seed 1] [--jobs 6] [--show 20]

Compresses a deterministic text of --size bytes at level 1 in blocks of
--block bytes (one file, or with --files 2 two files of half the size under -c,
so that blocks hold named and continuation segments of both), then damages the
archive in every way below and runs one decompression per damaged copy, each in
a fresh directory:

  tag      every bit of every block's locator tag flipped
  header   every bit of the 12 bytes after each tag flipped (magic, format
           level, machine type, hsize and the first description bytes)
  random   --random single-bit flips anywhere (seeded by --seed)
  remove   each block removed
  swap     each pair of adjacent blocks swapped
  cut      the archive cut at every offset

--mode d runs `mvesk -d ARCHIVE`, e `mvesk -e ARCHIVE`, cd `mvesk -c -d ARCHIVE`.
Each run is sorted into one outcome:

  exact            exit 0, every output exactly the input, the archive deleted
                   (-d) or kept (-e, -c)
  failed           exit 1, the archive kept unchanged, every output absent or a
                   correct beginning of its input, nothing else left behind
  wrong success    exit 0 and some output not exactly its input
  (boundary)       of those, the ones where the damaged archive is whole blocks
                   of the original in which every continuation segment starts
                   where its input has got to (a cut at a block boundary, the
                   last block removed, a block of whole inputs removed) and the
                   outputs hold exactly those blocks: such an archive cannot be
                   told from the archive of other inputs
  wrong beginning  exit 1 and some output that is not a beginning of its input
  archive lost     exit 1 and the archive gone or changed
  left behind      exit 1 and other files left in the directory
  crashed          any other exit status, a signal, or no end within 60 s

The counts are printed per outcome and per kind of damage, followed by the
names of up to --show cases of every bad outcome.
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
    starts, p = [], archive.find(TAG)
    while p >= 0:
        starts.append(p)
        p = archive.find(TAG, p + 1)
    return starts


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
    rng = random.Random(seed)
    for _ in range(random_count):
        at, bit = rng.randrange(len(archive)), rng.randrange(8)
        out.append(("random", f"offset {at} bit {bit}", flipped(archive, at, bit), None))
    n = len(blocks)
    for i in range(n):
        order = [b for b in range(n) if b != i]
        out.append(("remove", f"block {i + 1} removed", b"".join(blocks[b] for b in order),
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


def run_case(mvesk, mode, name, inputs, damaged, whole):
    """Runs one case in a fresh directory and returns its outcome."""
    d = tempfile.mkdtemp(prefix="damage_")
    try:
        path = os.path.join(d, name)
        with open(path, "wb") as f:
            f.write(damaged)
        args = {"d": ["-d"], "e": ["-e"], "cd": ["-c", "-d"]}[mode] + [name]
        try:
            done = subprocess.run([mvesk] + args, cwd=d, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=60, check=False)
        except subprocess.TimeoutExpired:
            return "crashed"
        # What each output should be, and what the run produced.
        if mode == "cd":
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
                    right = b"".join(got.values()) == \
                        b"".join(data[i][off:off + n] for i, off, n in whole)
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


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("mvesk")
    p.add_argument("--size", type=int, default=6000)
    p.add_argument("--block", type=int, default=1000)
    p.add_argument("--files", type=int, choices=(1, 2), default=1)
    p.add_argument("--mode", choices=("d", "e", "cd"), default="d")
    p.add_argument("--random", type=int, default=300)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--jobs", type=int, default=6)
    p.add_argument("--show", type=int, default=20)
    a = p.parse_args()
    mvesk = os.path.abspath(a.mvesk)

    data = sample(a.size)
    work = tempfile.mkdtemp(prefix="damage_src_")
    try:
        if a.files == 1:
            inputs = {"f": data}
        else:
            half = a.size // 2
            inputs = {"A": data[:half], "B": data[half:]}
        for n, b in inputs.items():
            with open(os.path.join(work, n), "wb") as f:
                f.write(b)
        if a.files == 1:
            subprocess.run([mvesk, "-1", "-k", f"-b{a.block}", "f"], cwd=work, check=True,
                           stderr=subprocess.DEVNULL)
            name = "f.vesk"
            with open(os.path.join(work, name), "rb") as f:
                archive = f.read()
        else:
            name = "ab.vesk"
            archive = subprocess.run([mvesk, "-1", f"-b{a.block}", "-c"] + list(inputs),
                                     cwd=work, check=True, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL).stdout
    finally:
        shutil.rmtree(work, ignore_errors=True)
    starts = block_starts(archive)
    layout = slices([len(b) for b in inputs.values()], a.block)
    assert len(layout) == len(starts)
    table = cases(archive, starts, layout, a.random, a.seed)
    print(f"archive {len(archive)} bytes, {len(starts)} blocks, {len(table)} cases, "
          f"mode -{a.mode}", flush=True)

    outcomes = collections.Counter()
    by_kind = collections.defaultdict(collections.Counter)
    bad = collections.defaultdict(list)
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        futures = [(kind, case, pool.submit(run_case, mvesk, a.mode, name, inputs, damaged,
                                            whole))
                   for kind, case, damaged, whole in table]
        for kind, case, fut in futures:
            o = fut.result()
            outcomes[o] += 1
            by_kind[kind][o] += 1
            if o not in ("exact", "failed"):
                bad[o].append(case)
    for o, n in sorted(outcomes.items()):
        print(f"{n:6d}  {o}")
    for kind, c in by_kind.items():
        print(f"  {kind:7s} " + ", ".join(f"{o} {n}" for o, n in sorted(c.items())))
    for o, names in sorted(bad.items()):
        print(f"{o}: " + "; ".join(names[:a.show]) + (" ..." if len(names) > a.show else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
