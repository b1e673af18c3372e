"""File objects that read and write VESK archives as streams."""

import builtins
import io
import os

from . import _vesk

_READ_BUFFER = 1 << 16


class _DecodedStream(io.RawIOBase):
    """The decoded bytes of an archive as a raw stream, for io.BufferedReader."""

    def __init__(self, fileobj, max_memory):
        self._decoder = _vesk.Decoder(fileobj, max_memory)

    def readable(self):
        return True

    def readinto(self, b):
        with memoryview(b) as view, view.cast("B") as target:
            return self._decoder.readinto(target)


class VeskFile(io.BufferedIOBase):
    """A VESK archive opened for reading or writing, in the manner of lzma.LZMAFile.

    Reading decodes as it goes: only the current block's model and a buffer are
    held, so an archive of any size is read in chunks. Every stored SHA-1 is
    checked when its segment ends; a mismatch raises vesk.Error from the read
    that reaches it (bytes before it have been returned already).

    Writing makes the archive that `mvesk -LEVEL` (with block_size N > 0,
    `mvesk -LEVEL -bN`) writes for the same data read from standard input.
    """

    def __init__(self, filename, mode="rb", *, level=2, block_size=0, max_memory=None):
        self._fp = None
        self._close_fp = False
        self._encoder = None
        self._reader = None
        if mode in ("r", "rb"):
            file_mode = "rb"
        elif mode in ("w", "wb", "x", "xb", "a", "ab"):
            file_mode = mode[0] + "b"
        else:
            raise ValueError(f"invalid mode: {mode!r}")
        if file_mode != "rb":  # checked before a file is made
            if level not in (1, 2, 3):
                raise ValueError("level must be 1, 2 or 3")
            if not 0 <= block_size <= 2147483647:
                raise ValueError("block_size must be 0 (one block) or 1..2147483647")
        if isinstance(filename, (str, bytes, os.PathLike)):
            self._fp = builtins.open(filename, file_mode)
            self._close_fp = True
        elif hasattr(filename, "read" if file_mode == "rb" else "write"):
            self._fp = filename
        else:
            raise TypeError("filename must be a str, bytes or os.PathLike, or a file object")
        try:
            if file_mode == "rb":
                self._reader = io.BufferedReader(_DecodedStream(self._fp, max_memory),
                                                 _READ_BUFFER)
            else:
                self._encoder = _vesk.Encoder(self._fp, level, block_size)
        except BaseException:
            if self._close_fp:
                self._fp.close()
            raise
        self._mode = file_mode

    @property
    def closed(self):
        return self._fp is None

    @property
    def mode(self):
        return self._mode

    def close(self):
        """Finishes the archive (when writing) and closes the file if opened here."""
        if self._fp is None:
            return
        try:
            if self._encoder is not None:
                self._encoder.finish()
        finally:
            fp, self._fp = self._fp, None
            self._encoder = self._reader = None
            if self._close_fp:
                fp.close()

    def fileno(self):
        self._check_open()
        return self._fp.fileno()

    def readable(self):
        self._check_open()
        return self._reader is not None

    def writable(self):
        self._check_open()
        return self._encoder is not None

    def seekable(self):
        return False

    def read(self, size=-1):
        self._check_readable()
        return self._reader.read(size)

    def read1(self, size=-1):
        self._check_readable()
        return self._reader.read1(size)

    def readinto(self, b):
        self._check_readable()
        return self._reader.readinto(b)

    def readline(self, size=-1):
        self._check_readable()
        return self._reader.readline(size)

    def peek(self, size=-1):
        self._check_readable()
        return self._reader.peek(size)

    def __iter__(self):
        self._check_readable()
        return self._reader.__iter__()

    def write(self, data):
        """Compresses data (a bytes-like object) and returns its length in bytes."""
        self._check_open()
        if self._encoder is None:
            raise io.UnsupportedOperation("File not open for writing")
        with memoryview(data) as view:
            self._encoder.write(view)
            return view.nbytes

    def flush(self):
        """Passes the bytes coded so far to the file; the archive goes on."""
        self._check_open()
        if self._encoder is not None:
            self._encoder.flush()
            self._fp.flush()

    def _check_open(self):
        if self._fp is None:
            raise ValueError("I/O operation on closed file")

    def _check_readable(self):
        self._check_open()
        if self._reader is None:
            raise io.UnsupportedOperation("File not open for reading")


def open(filename, mode="rb", *, level=2, block_size=0, max_memory=None,
         encoding=None, errors=None, newline=None):
    """Opens a VESK archive in binary ("rb", "wb", "xb", "ab") or text ("rt", ...) mode.

    filename is a path or a file object. level and block_size apply to
    writing, max_memory (bytes a block's model may need) to reading. Appending
    adds blocks after what the file holds, which is still one valid archive.
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"invalid mode: {mode!r}")
        binary = VeskFile(filename, mode.replace("t", ""), level=level,
                          block_size=block_size, max_memory=max_memory)
        return io.TextIOWrapper(binary, encoding, errors, newline)
    if encoding is not None or errors is not None or newline is not None:
        raise ValueError("encoding, errors and newline are for text mode only")
    return VeskFile(filename, mode, level=level, block_size=block_size, max_memory=max_memory)
