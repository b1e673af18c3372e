"""An output of a distributed run in the making: written beside its name, renamed when complete."""

import os
import stat
import tempfile
import uuid


class _Sink:
    """An output in the making: a temporary file beside it, renamed when complete."""

    def __init__(self, out):
        self.out = out
        if out.local:
            directory = os.path.dirname(os.path.abspath(out.path))
            fd, self.temp = tempfile.mkstemp(dir=directory, prefix=".vesk-", suffix=".part")
            self.f = os.fdopen(fd, "wb")
        else:
            parent, _, base = out.path.rpartition("/")
            self.temp = f"{parent}/.vesk-{uuid.uuid4().hex}-{base}.part"
            self.f = out.fs.open(self.temp, "wb")

    def commit(self, like):
        if self.out.local:
            with self.f:
                self.f.flush()  # a later write would date the file again
                if like is not None:
                    _take_over_attributes(self.f.fileno(), like)
                os.fsync(self.f.fileno())  # complete on disk before it takes the name
            os.replace(self.temp, self.out.path)
        else:
            self.f.close()
            self.out.fs.mv(self.temp, self.out.path)

    def discard(self):
        try:
            self.f.close()
        except Exception:
            pass
        try:
            if self.out.local:
                os.unlink(self.temp)
            else:
                self.out.fs.rm(self.temp)
        except (OSError, NotImplementedError):
            pass


def _take_over_attributes(fd, like):
    """Gives the open file `fd` the permission bits and times of `like`.

    The group is carried over where the system allows; where it stays
    different, the group bits are cut down to the others' bits, so that
    nobody gains access the input did not give. Set-id and sticky bits are
    never copied.
    """
    mode = stat.S_IMODE(like.st_mode) & 0o777
    try:
        os.fchown(fd, -1, like.st_gid)
    except OSError:
        pass
    if os.fstat(fd).st_gid != like.st_gid:
        mode = (mode & ~0o070) | ((mode & 0o007) << 3)
    os.fchmod(fd, mode)
    os.utime(fd, ns=(like.st_atime_ns, like.st_mtime_ns))
