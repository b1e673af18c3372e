"""Compression and decompression of files across a Dask cluster.

A VESK archive is a sequence of self-contained blocks, so the blocks of one
file can be made on different machines and concatenated in order. Here every
block is one Dask task; the client writes the blocks to the outputs in order as
they arrive, holding at most `window` of them in flight, over all the files of
a run at once. Each archive is byte for byte the one
`mvesk -LEVEL -bBLOCKSIZE FILE` writes.

Files are paths or fsspec URLs (http://, s3://, ...; globs too). Each task
reads its own byte range: from the file itself, which every worker must reach
under the same name (a shared file system, or any URL), or, with
send_data=True, from bytes the client reads and sends. Tasks are pure, so a
task whose worker dies is run again elsewhere and gives the same bytes.

An output is written under a temporary name beside it and renamed when
complete: a failed run leaves nothing under the final name.

    python3 -m vesk.distributed --scheduler ADDRESS -2 -b 64000000 FILE...
"""

from ._jobs import (_check_settings, _compression_job, _decompression_job,  # noqa: F401
                    plan_slices)
from ._places import _expand, _place
from ._runner import _per_block, _run, _run_many
from ._tasks import _list

__all__ = ["compress_file", "decompress_file", "compress_files", "decompress_files",
           "plan_slices", "DEFAULT_BLOCK_SIZE"]

#: Bytes per block when none is given: large enough that a block's model
#: learns well, small enough that a file spreads over many workers.
DEFAULT_BLOCK_SIZE = 64_000_000


def compress_file(client, path, out=None, level=2, block_size=DEFAULT_BLOCK_SIZE, name=None,
                  *, send_data=False, window=None, progress=None, storage_options=None):
    """Compresses the file at `path` on the cluster of `client`; returns the output's name.

    path and out are paths or fsspec URLs. out: the archive to write, path +
    ".vesk" by default. name: the name stored for the file (str or bytes), by
    default the path as given (for a URL, the path within its file system).
    level: one of vesk.levels; block_size 0 (one block) or up to 2147483647. send_data:
    the client reads the slices and sends them instead of the workers reading
    `path`. window: blocks submitted but not yet written, by default twice the
    cluster's threads. progress(written, total) is called after each block is
    written. storage_options: for fsspec's file systems.
    """
    _check_settings(level, block_size)
    job = _compression_job(client, path, out, level, block_size, name, send_data, storage_options)
    return _run(client, [job], window, _per_block(progress), None, False)[0]


def decompress_file(client, archive, out=None, *, send_data=False, max_memory=None,
                    window=None, progress=None, storage_options=None):
    """Decompresses an archive on the cluster of `client`; returns the output's name.

    Every block is decoded by its own task and every stored SHA-1 is checked;
    a damaged block fails the run with a vesk.Error naming the archive and
    the block. archive and out are paths or fsspec URLs; out: by default the
    archive's name without ".vesk", or with ".out" added. The stored names are
    not used (as with mvesk -d). max_memory: bytes a block's model may need
    (MemoryError beyond).
    """
    job = _decompression_job(client, archive, out, send_data, max_memory, storage_options)
    return _run(client, [job], window, _per_block(progress), None, False)[0]


def compress_files(client, paths, level=2, block_size=DEFAULT_BLOCK_SIZE, *, send_data=False,
                   window=None, progress=None, report=None, return_exceptions=False,
                   storage_options=None):
    """Compresses many files (paths, URLs or globs) at once; returns the outputs' names.

    The blocks of all files are spread over the cluster together; each file
    becomes FILE.vesk, the archive mvesk writes for it alone. progress(done,
    total) is called as blocks finish, with the input bytes of the finished
    blocks and of the whole run; report(file, written, blocks) after each
    block written. With return_exceptions, a file that fails gives its
    exception in the list and the others go on; without, the first failure
    ends the run (outputs completed before stay).
    """
    _check_settings(level, block_size)

    def plan(path):
        return _compression_job(client, path, None, level, block_size, None, send_data,
                                storage_options)
    return _run_many(client, paths, plan, window, progress, report, return_exceptions,
                     storage_options)


def decompress_files(client, archives, *, send_data=False, max_memory=None, window=None,
                     progress=None, report=None, return_exceptions=False,
                     storage_options=None):
    """Decompresses many archives (paths, URLs or globs) at once; as compress_files.

    progress counts the archives' bytes.
    """
    listings = {}  # the remote archives are listed on the cluster, all at once

    def plan(path):
        return _decompression_job(client, path, None, send_data, max_memory, storage_options,
                                  listings.get(path))
    if not send_data:
        for path in _expand(archives, storage_options):
            try:
                place = _place(path, storage_options)
            except Exception:
                continue  # planning the file reports it
            if not place.local:
                listings[path] = client.submit(_list, place, max_memory, pure=False)
    return _run_many(client, archives, plan, window, progress, report, return_exceptions,
                     storage_options)
