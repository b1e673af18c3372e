"""Fixtures shared by the package's tests: sample data, the built mvesk and a
local Dask cluster."""

import os
import random
import shutil
import subprocess

import pytest

WORDS = ("the of and block model context mixing archive stream segment coder weight "
         "predict learn byte bit hash table order match state count update").split()


def sample(size, seed=1):
    """size bytes of word salad with some numbers: compressible, not trivial."""
    rng = random.Random(seed)
    parts = []
    n = 0
    while n < size:
        w = rng.choice(WORDS) if rng.random() < 0.9 else str(rng.randrange(100000))
        parts.append(w)
        n += len(w) + 1
    return " ".join(parts).encode()[:size]


@pytest.fixture(scope="session")
def mvesk():
    """Runs the built mvesk: mvesk(args, cwd, stdin=None) -> stdout bytes."""
    path = os.environ.get("MVESK") or shutil.which("mvesk")
    if not path:
        pytest.skip("MVESK names no mvesk binary (ctest sets it)")

    def run(args, cwd, stdin=None):
        done = subprocess.run([path] + list(args), cwd=cwd, input=stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        assert done.returncode == 0, done.stderr.decode()
        return done.stdout
    return run


@pytest.fixture(scope="module")
def client():
    """A Dask client of a cluster of 4 worker processes on this machine, one per
    test module."""
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=50)
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()
