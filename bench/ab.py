#!/usr/bin/env python3
"""Old build against new build: interleaved timing, and instructions a byte.

Times mvesk from two build directories on the same input, one thread each,
alternating the two programs in every round (and which of them goes first),
so that a change in the machine's load falls on both alike. For every level
and direction it reports the median time of each program and the median of
the per-round ratios new/old, the number the speed goals are stated in.
Every archive the new program writes must equal the old one's byte for byte,
and every restored file must equal the input.

Passing the same directory twice is the control: its ratios show the noise.

  bench/ab.py OLD_BUILD NEW_BUILD INPUT [--levels 1,2,3] [--directions c,d]
              [--rounds 7] [--threads 1] [--blocks 1] [--pin CPU] [--cpu]
              [--callgrind]

--blocks N cuts the input into N blocks of equal size (the last one
shorter), so that decompression with -t1 shows what decoding several blocks
on one thread costs.

--pin CPU runs every timed program on that processor only (taskset), so
that neither is moved between processors during a run.

--cpu times the processor time the program used (user + system) instead of
the wall time: less disturbed by other work on a shared machine, though not
by its effect on caches and clock rates.

--callgrind also counts the instructions a byte of input of each program
under valgrind's callgrind (one run per program, level and direction; use a
small input, some 200 kB).
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


CPU = False  # --cpu: the child's user + system time in place of wall time


def run(cmd, stdin_path, stdout_path):
    with open(stdin_path, "rb") as fin, open(stdout_path, "wb") as fout:
        t0 = time.perf_counter()
        child = subprocess.Popen(cmd, stdin=fin, stdout=fout)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - t0
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            raise subprocess.CalledProcessError(child.returncode, cmd)
        return usage.ru_utime + usage.ru_stime if CPU else wall


def same(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def callgrind(cmd, stdin_path, work):
    out = os.path.join(work, "cg.out")
    with open(stdin_path, "rb") as fin:
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + cmd,
                       stdin=fin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True)
    with open(out) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise RuntimeError("no totals in callgrind output")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("input")
    ap.add_argument("--levels", default="1,2,3")
    ap.add_argument("--directions", default="c,d")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--blocks", type=int, default=1)
    ap.add_argument("--pin", type=int, default=-1)
    ap.add_argument("--callgrind", action="store_true")
    ap.add_argument("--cpu", action="store_true")
    a = ap.parse_args()
    global CPU
    CPU = a.cpu

    progs = {"old": os.path.join(a.old, "mvesk"), "new": os.path.join(a.new, "mvesk")}
    size = os.path.getsize(a.input)
    levels = [int(x) for x in a.levels.split(",")]
    directions = a.directions.split(",")
    work = tempfile.mkdtemp(prefix="vesk-ab-")
    t = "-t%d" % a.threads
    # Without --blocks the program's own choice (size / threads).
    b = ["-b%d" % -(-size // a.blocks)] if a.blocks > 1 else []

    # The archives, which decompression reads, and the byte-identity check.
    arch = {}
    for lv in levels:
        for k, p in progs.items():
            arch[lv, k] = os.path.join(work, "%s-%d.vesk" % (k, lv))
            run([p, "-%d" % lv, t] + b + ["-c"], a.input, arch[lv, k])
        if not same(arch[lv, "old"], arch[lv, "new"]):
            sys.exit("level %d: the archives differ" % lv)

    pin = ["taskset", "-c", str(a.pin)] if a.pin >= 0 else []

    def command(k, lv, d):
        if d == "c":
            return [progs[k], "-%d" % lv, t] + b + ["-c"], a.input
        return [progs[k], "-d", t, "-c"], arch[lv, k]

    def timed(k, lv, d):
        cmd, src = command(k, lv, d)
        return pin + cmd, src

    print("input %s, %d bytes, %s, %d rounds, %s time" % (a.input, size, " ".join([t] + b), a.rounds,
                                                          "cpu" if a.cpu else "wall"))
    print("level dir  old s     new s     new/old median  (min..max of rounds)")
    for lv in levels:
        for d in directions:
            times = {"old": [], "new": []}
            ratios = []
            for r in range(a.rounds):
                order = ["old", "new"] if r % 2 == 0 else ["new", "old"]
                got = {}
                for k in order:
                    cmd, src = timed(k, lv, d)
                    out = os.path.join(work, "out-" + k)
                    got[k] = run(cmd, src, out)
                    if d == "d" and not same(out, a.input):
                        sys.exit("%s level %d: the restored file differs" % (k, lv))
                    times[k].append(got[k])
                ratios.append(got["new"] / got["old"])
            print("%-5d %-4s %-9.3f %-9.3f %.3f           (%.3f..%.3f)" % (
                lv, d, statistics.median(times["old"]), statistics.median(times["new"]),
                statistics.median(ratios), min(ratios), max(ratios)))
            sys.stdout.flush()

    if a.callgrind:
        print("instructions a byte (callgrind)")
        print("level dir  old       new       new/old")
        for lv in levels:
            for d in directions:
                ir = {k: callgrind(*command(k, lv, d), work) / size for k in progs}
                print("%-5d %-4s %-9.0f %-9.0f %.3f" % (lv, d, ir["old"], ir["new"],
                                                        ir["new"] / ir["old"]))
                sys.stdout.flush()


if __name__ == "__main__":
    main()
