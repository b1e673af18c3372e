"""Command line: compress or decompress files on a Dask cluster.

    python3 -m vesk.distributed --scheduler ADDRESS -2 -b 64000000 FILE...
    python3 -m vesk.distributed --scheduler ADDRESS -d FILE.vesk...

The cluster is started the usual way: `dask scheduler` on one machine and
`dask worker ADDRESS` on each machine that works. The inputs are kept.
"""

import argparse
import os
import sys

import vesk
from vesk import distributed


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
    if args.out is not None and len(args.files) != 1:
        p.error("-o needs exactly one FILE")
    if args.name is not None and (args.decompress or len(args.files) != 1):
        p.error("--name needs exactly one FILE to compress")
    return args


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    from dask.distributed import Client

    failed = False
    with Client(args.scheduler) as client:
        for path in args.files:
            def report(written, total, path=path):
                if args.verbose:
                    print(f"{path}: block {written} of {total}", file=sys.stderr)
            try:
                if args.decompress:
                    out = distributed.decompress_file(client, path, args.out,
                                                      send_data=args.send, progress=report)
                else:
                    out = distributed.compress_file(client, path, args.out, args.level,
                                                    args.block_size, args.name,
                                                    send_data=args.send, progress=report)
                if args.verbose:
                    print(f"{path} -> {out} {os.path.getsize(out)}", file=sys.stderr)
            except Exception as e:  # any failure of this file: report it, go on
                print(f"vesk.distributed: {path}: {e}" if path not in str(e)
                      else f"vesk.distributed: {e}", file=sys.stderr)
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
