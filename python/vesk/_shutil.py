"""The "vesktar" archive format for shutil: a tar archive in a VESK archive.

shutil.make_archive(base, "vesktar", root_dir) writes base + ".tar.vesk" and
shutil.unpack_archive("x.tar.vesk", dest) reads it, as "xztar" does for
.tar.xz. Registered when vesk is imported.
"""

import os
import shutil
import tarfile
from typing import IO, Any, Callable, Optional, cast

from ._file import open as _open

FORMAT = "vesktar"
EXTENSIONS = [".tar.vesk"]


def _owner_filter(owner: Optional[str],
                  group: Optional[str]) -> Callable[[tarfile.TarInfo], tarfile.TarInfo]:
    """Sets each member's owner and group, by name, as shutil's tar formats do."""
    uid = gid = None
    if owner is not None:
        try:
            import pwd
            uid = pwd.getpwnam(owner).pw_uid
        except (ImportError, KeyError):
            pass
    if group is not None:
        try:
            import grp
            gid = grp.getgrnam(group).gr_gid
        except (ImportError, KeyError):
            pass

    def set_owner(info: tarfile.TarInfo) -> tarfile.TarInfo:
        if gid is not None:
            info.gid = gid
            info.gname = group or ""
        if uid is not None:
            info.uid = uid
            info.uname = owner or ""
        return info
    return set_owner


def make_vesktar(base_name: str, base_dir: str, verbose: int = 0, dry_run: int = 0,
                 owner: Optional[str] = None, group: Optional[str] = None,
                 logger: Any = None, level: int = 2) -> str:
    """Writes base_dir (relative to the current directory) into base_name.tar.vesk."""
    archive_name = os.fspath(base_name) + EXTENSIONS[0]
    archive_dir = os.path.dirname(archive_name)
    if archive_dir and not os.path.exists(archive_dir):
        if logger is not None:
            logger.info("creating %s", archive_dir)
        if not dry_run:
            os.makedirs(archive_dir)
    if logger is not None:
        logger.info("Creating tar archive")
    if not dry_run:
        with _open(archive_name, "wb", level=level) as f:
            with tarfile.open(fileobj=cast(IO[bytes], f), mode="w|") as tar:
                tar.add(base_dir, filter=_owner_filter(owner, group))
    return archive_name


def unpack_vesktar(filename: str, extract_dir: str, **kwargs: Any) -> None:
    """Extracts the tar archive inside the VESK archive filename into extract_dir."""
    extract_filter = kwargs.get("filter")
    with _open(filename, "rb") as f:
        try:
            tar = tarfile.open(fileobj=cast(IO[bytes], f), mode="r|")
        except tarfile.TarError as e:
            raise shutil.ReadError(f"{filename} does not hold a tar archive") from e
        with tar:
            if extract_filter is not None:
                tar.extractall(extract_dir, filter=extract_filter)  # type: ignore[call-arg]
            else:
                tar.extractall(extract_dir)


def register() -> None:
    """Registers the format with shutil (again, after a reload)."""
    shutil.register_archive_format(FORMAT, make_vesktar, [],
                                   "tar archive compressed by VESK")
    if any(name == FORMAT for name, _, _ in shutil.get_unpack_formats()):
        shutil.unregister_unpack_format(FORMAT)
    shutil.register_unpack_format(FORMAT, EXTENSIONS, unpack_vesktar, [],
                                  "tar archive compressed by VESK")
