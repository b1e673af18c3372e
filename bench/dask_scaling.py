#!/usr/bin/python3
"""Reading and writing a compressed CSV on Dask clusters of 1, 2, 4, 8 workers.

The CSV of bench/dask_csv.py (SIZE_MB, default 200 MB) is compressed at LEVEL
(default 2) into 8, 16 and 32 blocks (BLOCKS="8 16 32"). For each block count
and each number N of worker processes (one thread each, every worker pinned to
a core of its own), it measures:

- read: vesk.dask.read_csv(...).persist() on the cluster, listing included;
- against it, on the same N cores: `mvesk -d -c -tN` of the archive followed by
  pandas.read_csv of its output, and dask.dataframe.read_csv of the same CSV
  compressed with gzip (one partition, as gzip allows);
- write: vesk.dask.to_csv of the frame (persisted on the cluster first, one
  partition per block) into one archive, against `mvesk -LEVEL -tN -bBLOCK` of
  the CSV file.

Every frame read is checked against pandas' whole read (rows and sums), and
every archive written is decompressed and compared with the CSV. Speed-up is
over the one-worker read; efficiency is speed-up / N. Run it on a quiet machine:
the figures of a loaded one say nothing.

Usage: bench/dask_scaling.py [build dir] [workers...]   (default: build 1 2 4 8)
Environment: SIZE_MB, LEVEL, BLOCKS.
"""

import gzip
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dask_csv  # noqa: E402  (the CSV maker; it reads the same arguments)
from dask_csv import build, counts, level, make_csv, size, summary  # noqa: E402

import dask.dataframe  # noqa: E402
import pandas  # noqa: E402
from dask.distributed import Client, LocalCluster, wait  # noqa: E402

import vesk  # noqa: E402
import vesk.dask  # noqa: E402

block_counts = [int(n) for n in os.environ.get("BLOCKS", "8 16 32").split()]
mvesk = os.path.join(build, "mvesk")


def persisted(collection):
    collection = collection.persist()
    wait(collection)
    return collection


def cluster_of(n):
    cores = sorted(os.sched_getaffinity(0))
    if n > len(cores):
        raise SystemExit(f"{n} workers need {n} cores; this process may use {len(cores)}")
    cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True, memory_limit=0,
                           dashboard_address=":0", silence_logs=50)
    client = Client(cluster)
    client.wait_for_workers(n)
    for worker, core in zip(sorted(client.scheduler_info()["workers"]), cores):
        client.run(lambda c=core: os.sched_setaffinity(0, {c}), workers=[worker])
    client.run(dask_csv._warm_up)
    return cluster, client


def timed(fn):
    t = time.perf_counter()
    result = fn()
    return time.perf_counter() - t, result


def mvesk_then_pandas(archive, n):
    def run():
        out = subprocess.run([mvesk, "-d", "-c", f"-t{n}", "-m100000", archive],
                             stdout=subprocess.PIPE, check=True).stdout
        return summary(pandas.read_csv(io.BytesIO(out)))
    return timed(run)


def main():
    with tempfile.TemporaryDirectory() as work:
        csv = os.path.join(work, "data.csv")
        make_csv(csv, size)
        data = open(csv, "rb").read()
        expected = summary(pandas.read_csv(csv))
        gz = csv + ".gz"
        with open(csv, "rb") as src, gzip.open(gz, "wb") as dst:
            shutil.copyfileobj(src, dst)
        print(f"CSV of {len(data)} bytes, level {level}; {os.cpu_count()} cores, "
              f"load {os.getloadavg()[0]:.1f} before the runs")
        print(f"{'blocks':>6} {'N':>3} {'read s':>7} {'speed-up':>8} {'eff':>5} "
              f"{'mvesk+pandas s':>14} {'gz dask s':>9} {'write s':>7} {'mvesk -tN s':>11}")
        for blocks in block_counts:
            block = -(-len(data) // blocks)
            archive = os.path.join(work, f"data-{blocks}.csv.vesk")
            subprocess.run([mvesk, f"-{level}", f"-b{block}", "-t8", "-m100000", "-c", csv],
                           stdout=open(archive, "wb"), check=True)
            one = None
            for n in counts:
                cluster, client = cluster_of(n)
                try:
                    read_s, frame = timed(lambda: persisted(vesk.dask.read_csv(archive)))
                    assert summary(frame.compute()) == expected
                    base_s, got = mvesk_then_pandas(archive, n)
                    assert got == expected
                    gz_s, got = timed(lambda: summary(dask.dataframe.read_csv(
                        gz, compression="gzip", blocksize=None).compute()))
                    assert got == expected
                    whole = pandas.read_csv(csv)
                    parts = persisted(dask.dataframe.from_pandas(whole, npartitions=blocks))
                    out = os.path.join(work, "written.csv.vesk")
                    write_s, _ = timed(lambda: vesk.dask.to_csv(parts, out, level, index=False))
                    assert vesk.decompress(open(out, "rb").read()) == \
                        whole.to_csv(index=False).encode()
                    os.unlink(out)
                    cmd_s, _ = timed(lambda: subprocess.run(
                        [mvesk, f"-{level}", f"-t{n}", f"-b{block}", "-m100000", "-c", csv],
                        stdout=subprocess.DEVNULL, check=True))
                finally:
                    client.close()
                    cluster.close()
                if one is None:
                    one = read_s * n  # the first count's time, as if on one worker
                speedup = one / read_s
                print(f"{blocks:6} {n:3} {read_s:7.2f} {speedup:8.2f} {speedup / n:5.2f} "
                      f"{base_s:14.2f} {gz_s:9.2f} {write_s:7.2f} {cmd_s:11.2f}", flush=True)


if __name__ == "__main__":
    main()
