"""Command line: compress or decompress files on a Dask cluster.

    python3 -m vesk.distributed --scheduler ADDRESS -2 -b 64000000 FILE...
    python3 -m vesk.distributed --scheduler ADDRESS -d FILE.vesk...

FILE may be a path, an fsspec URL or a glob; the blocks of all files are
spread over the cluster at once. The cluster is started the usual way:
`dask scheduler` on one machine and `dask worker ADDRESS` on each machine that
works. The inputs are kept. On a terminal, and without -v, one line on
standard error shows the share done, the speed and the time left.
"""

import argparse
import os
import sys
import threading
import time

import vesk
from vesk import distributed
from vesk.distributed._jobs import _compression_job, _decompression_job
from vesk.distributed._places import _expand, _is_url
from vesk.distributed._runner import _run


def parse(argv):
    p = argparse.ArgumentParser(
        prog="python3 -m vesk.distributed",
        description="Compress FILE to FILE.vesk (or with -d restore it) on a Dask cluster. "
                    "The archive is the one mvesk -LEVEL -bBLOCKSIZE FILE writes. "
                    "Inputs are kept; outputs are replaced.")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="the Dask scheduler, e.g. tcp://host:8786 (default: Dask's configured "
                        "scheduler, else a cluster on this machine)")
    for level, what in ((1, "fast"), (2, "mid, the default"), (3, "max")):
        p.add_argument(f"-{level}", dest="level", action="store_const", const=level,
                       help=f"compress {what}")
    p.add_argument("-b", dest="block_size", type=int, default=distributed.DEFAULT_BLOCK_SIZE,
                   metavar="N", help="bytes per block, 0 for one block "
                                     f"(default {distributed.DEFAULT_BLOCK_SIZE})")
    p.add_argument("-d", dest="decompress", action="store_true", help="decompress")
    p.add_argument("-o", dest="out", metavar="OUT", help="output name (one FILE only)")
    p.add_argument("--name", help="name stored for the file (default: FILE as given)")
    p.add_argument("--send", action="store_true",
                   help="the client reads the input and sends each slice to the workers "
                        "(default: the workers read FILE, which they must all see)")
    p.add_argument("-v", dest="verbose", action="store_true", help="report each block")
    p.add_argument("files", nargs="+", metavar="FILE")
    args = p.parse_args(argv)
    if args.level is None:
        args.level = 2
    if not 0 <= args.block_size <= 2147483647:
        p.error("-b needs 0 (one block) up to 2147483647")
    if args.out is not None and len(args.files) != 1:
        p.error("-o needs exactly one FILE")
    if args.name is not None and (args.decompress or len(args.files) != 1):
        p.error("--name needs exactly one FILE to compress")
    return args


def amount(n):
    """850 kB, 12.3 MB, 4.56 GB (units of 10^3)."""
    if n < 1e6:
        return f"{n / 1e3:.0f} kB"
    if n < 1e9:
        return f"{n / 1e6:.1f} MB"
    return f"{n / 1e9:.2f} GB"


def duration(seconds):
    """0:07, 12:34, 1:02:03; --:-- when not known."""
    if seconds is None or not 0 <= seconds <= 360000:
        return "--:--"
    s = int(seconds + 0.5)
    if s >= 3600:
        return f"{s // 3600}:{s // 60 % 60:02d}:{s % 60:02d}"
    return f"{s // 60}:{s % 60:02d}"


def progress_line(done, total, seconds):
    """The share done, the amount, the speed and the time left, as mvesk shows them."""
    done = min(done, total)
    speed = done / seconds if seconds > 0 else 0
    share = 100.0 * done / total if total > 0 else 100.0
    left = (total - done) / speed if speed > 0 else None
    return (f"{share:5.1f}%  {amount(done)} of {amount(total)}  {amount(speed)}/s  "
            f"{duration(left)} left")


class ProgressDisplay:
    """The progress line on a terminal: shown after the first second, redrawn twice a
    second, erased at the end. update() is called by the client's thread, the line
    drawn by the display's own; the two counts are read and written under the lock."""

    def __init__(self, stream):
        self.stream = stream
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.done = self.total = 0
        self.start = time.monotonic()
        self.shown = False
        self.thread = threading.Thread(target=self.draw, daemon=True)
        self.thread.start()

    def update(self, done, total):
        with self.lock:
            self.done, self.total = done, total

    def draw(self):
        if self.stop.wait(1.0):
            return
        while True:
            with self.lock:
                line = progress_line(self.done, self.total, time.monotonic() - self.start)
                self.stream.write("\r" + line + "\033[K")
                self.stream.flush()
                self.shown = True
            if self.stop.wait(0.5):
                return

    def close(self):
        self.stop.set()
        self.thread.join()
        if self.shown:
            self.stream.write("\r\033[K")
            self.stream.flush()


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    from dask.distributed import Client

    display = None
    if not args.verbose and sys.stderr.isatty():
        display = ProgressDisplay(sys.stderr)

    def report(path, written, total):
        if args.verbose:
            print(f"{path}: block {written} of {total}", file=sys.stderr)

    def tell(message):
        if display is not None:
            with display.lock:  # the line is erased while the message is written
                sys.stderr.write("\r\033[K" + message + "\n")
        else:
            print(message, file=sys.stderr)

    failed = False
    try:
        with Client(args.scheduler) as client:
            common = dict(send_data=args.send, report=report, return_exceptions=True,
                          progress=display.update if display is not None else None)
            if args.out is not None or args.name is not None:
                # One file with a chosen output or stored name.
                try:
                    if args.decompress:
                        job = _decompression_job(client, args.files[0], args.out,
                                                             args.send, None, None)
                    else:
                        job = _compression_job(client, args.files[0], args.out,
                                                           args.level, args.block_size,
                                                           args.name, args.send, None)
                    outs = _run(client, [job], None, report, common["progress"],
                                            True)
                except Exception as e:
                    outs = [e]
                names = args.files
            else:
                names = _expand(args.files, None)
                if args.decompress:
                    outs = distributed.decompress_files(client, names, **common)
                else:
                    outs = distributed.compress_files(client, names, args.level,
                                                      args.block_size, **common)
            for path, out in zip(names, outs):
                if isinstance(out, Exception):  # this file failed: report it, go on
                    e = out
                    tell(f"vesk.distributed: {path}: {e}" if path not in str(e)
                         else f"vesk.distributed: {e}")
                    failed = True
                elif args.verbose:
                    size = os.path.getsize(out) if not _is_url(out) else "?"
                    tell(f"{path} -> {out} {size}")
    finally:
        if display is not None:
            display.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
