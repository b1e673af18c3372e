#!/usr/bin/python3
"""Speed-up of reading a compressed CSV block by block on a Dask cluster.

A CSV of SIZE_MB (default 200) MB is made once (numbers, words and dates,
fixed seed) and compressed with mvesk at LEVEL (default 2) in blocks of BLOCK
bytes (default 25 000 000, so 8 blocks). Then it is read two ways:

- whole: the archive decompressed in one piece (vesk.decompress) and parsed
  with pandas.read_csv, on one core: what can be done without the blocks;
- blocks: vesk.dask.read_csv on a LocalCluster of N worker processes of one
  thread each, persisted (every partition parsed into a DataFrame on its
  worker): from the call to the last partition ready, listing included.

Each run's frame is checked against the whole read (row count, sums). The
cluster's start is not timed, nor the workers' first import of pandas and
vesk (the whole read runs with both imported too).

On a machine that other work shares, the runs get fewer cores than they ask
for: each line therefore also shows the processor time the run's processes got
(the client's for the whole read, the workers' for the others) and that time
divided by the wall time, the cores the run actually had.

Prints the seconds and the speed-up of each N over the whole read, and the
speed-up per worker.

Dask's statistical profiler, which samples every worker's threads 100 times a
second and costs each worker about 5% of a core, is off unless PROFILE=1.

Usage: bench/dask_csv.py [build dir] [workers...]    (default: build 1 2 4 8)
Environment: SIZE_MB, LEVEL, BLOCK, PROFILE.
"""

import io
import os
import random
import subprocess
import sys
import tempfile
import time

build = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else "build")
counts = [int(n) for n in sys.argv[2:]] or [1, 2, 4, 8]
size = int(os.environ.get("SIZE_MB", "200")) * 1_000_000
level = int(os.environ.get("LEVEL", "2"))
block = int(os.environ.get("BLOCK", "25000000"))
sys.path.insert(0, os.path.join(build, "python"))

import dask  # noqa: E402
import pandas  # noqa: E402
from dask.distributed import Client, LocalCluster, wait  # noqa: E402

import vesk  # noqa: E402
import vesk.dask  # noqa: E402

WORDS = ("north south east west river hill stone field market harbour station bridge "
         "garden tower mill forest lake valley road castle").split()


def make_csv(path, size):
    """Rows of id, name, amount, count, date and a note until size bytes, cut at a row."""
    rng = random.Random(17)
    out = bytearray(b"id,place,amount,count,day,note\n")
    i = 0
    while len(out) < size:
        rows = []
        for _ in range(10000):
            i += 1
            rows.append(f"{i},{rng.choice(WORDS)} {rng.choice(WORDS)},"
                        f"{rng.lognormvariate(3, 1):.2f},{rng.randrange(1000)},"
                        f"2026-{rng.randrange(1, 13):02d}-{rng.randrange(1, 29):02d},"
                        f"{' '.join(rng.choice(WORDS) for _ in range(rng.randrange(6)))}\n")
        out += "".join(rows).encode()
    cut = out.rfind(b"\n", 0, size) + 1
    with open(path, "wb") as f:
        f.write(out[:cut])


def summary(frame):
    return len(frame), round(float(frame["amount"].sum()), 2), int(frame["count"].sum())


def read_whole(archive):
    """(seconds, CPU seconds, summary) of decompressing whole and parsing with pandas."""
    t = time.perf_counter()
    cpu = time.process_time()
    with open(archive, "rb") as f:
        whole = pandas.read_csv(io.BytesIO(vesk.decompress(f.read())))
    return time.perf_counter() - t, time.process_time() - cpu, summary(whole)


def _warm_up():
    import pandas  # noqa: F401
    import vesk.dask  # noqa: F401


def main():
    with tempfile.TemporaryDirectory() as work:
        csv = os.path.join(work, "data.csv")
        make_csv(csv, size)
        subprocess.run([os.path.join(build, "mvesk"), f"-{level}", f"-b{block}", "-t8",
                        "-m100000", csv], check=True)
        archive = csv + ".vesk"
        blocks = len(vesk.list_blocks(archive))
        print(f"CSV of {os.path.getsize(archive)} bytes compressed from {size} bytes at "
              f"level {level}, {blocks} blocks of {block} bytes; {os.cpu_count()} cores, "
              f"load {os.getloadavg()[0]:.1f} before the runs")

        whole_s, whole_cpu, expected = read_whole(archive)
        print(f"{'run':<22} {'seconds':>8} {'speed-up':>9} {'per worker':>11} "
              f"{'CPU s':>7} {'cores had':>10}")
        print(f"{'whole, then pandas':<22} {whole_s:8.1f} {1:9.2f} {'':>11} "
              f"{whole_cpu:7.1f} {whole_cpu / whole_s:10.2f}")

        profile = os.environ.get("PROFILE") == "1"
        for n in counts:
            with dask.config.set({"distributed.worker.profile.enabled": profile}), \
                    LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                 memory_limit=0, dashboard_address=":0",
                                 silence_logs=50) as cluster, Client(cluster) as client:
                client.wait_for_workers(n)
                client.run(_warm_up)
                before = client.run(time.process_time)
                t = time.perf_counter()
                frame = vesk.dask.read_csv(archive).persist()
                wait(frame)
                s = time.perf_counter() - t
                after = client.run(time.process_time)
                cpu = sum(after[w] - before[w] for w in after)
                got = summary(frame.compute())
                assert got == expected, (got, expected)
                load = os.getloadavg()[0]
            speedup = whole_s / s
            print(f"{f'blocks, {n} workers':<22} {s:8.1f} {speedup:9.2f} {speedup / n:11.2f} "
                  f"{cpu:7.1f} {cpu / s:10.2f}   (load {load:.1f} after)")
        # Once more at the end, to show how much the machine's load moved the base.
        again_s, again_cpu, _ = read_whole(archive)
        print(f"{'whole, again':<22} {again_s:8.1f} {whole_s / again_s:9.2f} {'':>11} "
              f"{again_cpu:7.1f} {again_cpu / again_s:10.2f}   "
              f"(load {os.getloadavg()[0]:.1f} after)")


if __name__ == "__main__":
    main()
