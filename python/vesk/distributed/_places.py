"""Where the files of a distributed run lie: local paths or fsspec file systems.

Planning (on the client) and the tasks (on the workers) share these: a
_Place names a file either way, and the helpers open, measure and read it.
"""

import builtins
import contextlib
import glob
import os
import stat
from typing import NamedTuple


class _Place(NamedTuple):
    """A file: fs None and a local path (str or bytes), or an fsspec file system and its path."""
    fs: object
    path: object
    shown: str     # the name in messages, as the caller gave it

    @property
    def local(self):
        return self.fs is None


def _is_url(name):
    return isinstance(name, str) and ("://" in name or "::" in name)


def _place(name, storage_options):
    """The _Place of a path or URL; a URL of the local file system becomes a path."""
    if not _is_url(name):
        name = os.fspath(name)
        return _Place(None, name, os.fsdecode(name))
    import fsspec.core
    from fsspec.implementations.local import LocalFileSystem

    fs, path = fsspec.core.url_to_fs(name, **(storage_options or {}))
    if isinstance(fs, LocalFileSystem):
        return _Place(None, path, name)
    return _Place(fs, path, name)


def _expand(names, storage_options):
    """Each name, or for a glob that names no file itself, its matches in order.

    A glob without matches stays as it is, so that its failure names it.
    """
    if isinstance(names, (str, bytes, os.PathLike)):
        names = [names]
    found = []
    for name in names:
        matches = []
        if not _is_url(name):
            plain = os.fspath(name)
            if not os.path.lexists(plain) and glob.has_magic(plain):
                matches = sorted(glob.glob(plain))
        elif "::" not in name:
            p = _place(name, storage_options)
            if glob.has_magic(p.path):
                protocol = name.split("://", 1)[0]
                matches = [m if "://" in m else f"{protocol}://{m}"
                           for m in sorted((p.fs.glob if not p.local else glob.glob)(p.path))]
        found.extend(matches or [name])
    return found


def _measure(place):
    """(size, os.stat or None) of a file, which must be a regular one."""
    if place.local:
        info = os.stat(place.path)
        if not stat.S_ISREG(info.st_mode):
            raise ValueError(f"{place.shown}: not a regular file")
        return info.st_size, info
    info = place.fs.info(place.path)
    if info.get("type", "file") != "file" or info.get("size") is None:
        raise ValueError(f"{place.shown}: not a file of known size")
    return int(info["size"]), None


def _opened(place):
    """The file opened for reading, or None when place is None."""
    if place is None:
        return contextlib.nullcontext()
    if place.local:
        return builtins.open(place.path, "rb")
    return place.fs.open(place.path, "rb", block_size=1 << 20)


def _read_slice(place, offset, length):
    if place.local:
        with builtins.open(place.path, "rb") as f:
            f.seek(offset)
            return f.read(length)
    return place.fs.cat_file(place.path, start=offset, end=offset + length)


def _check_distinct(source, out):
    if source.local != out.local:
        return
    if source.local:
        if os.path.exists(out.path) and os.path.samefile(source.path, out.path):
            raise ValueError(f"{out.shown}: the output would replace the input")
    elif source.fs == out.fs and source.path == out.path:
        raise ValueError(f"{out.shown}: the output would replace the input")


def _decompressed_name(archive):
    suffix = b".vesk" if isinstance(archive, bytes) else ".vesk"
    if len(archive) > len(suffix) and archive.endswith(suffix):
        return archive[:-len(suffix)]
    return archive + (b".out" if isinstance(archive, bytes) else ".out")
