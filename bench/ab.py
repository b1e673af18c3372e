#!/usr/bin/env python3
"""Old build against new builds: interleaved timing, and instructions a byte.

Times mvesk from two or more build directories on the same input, one thread
each, running every program once in every round in an order that turns from
round to round (forwards, then backwards from the next one), so that a
change in the machine's load falls on all alike. For every level and
direction it reports the median time of each program and the median of the
per-round ratios new/old, the number the speed goals are stated in. Every
archive a new program writes must equal the old one's byte for byte, and
every restored file must equal the input.

--control times the old program a second time in every round, as if it were
one more new build: its ratios (labelled "old again") show the noise of the
run. Passing the same directory twice does the same.

  bench/ab.py OLD_BUILD NEW_BUILD [NEW_BUILD ...] INPUT [--levels 1,2,3]
              [--directions c,d] [--rounds 7] [--threads 1] [--blocks 1]
              [--pin CPU] [--cpu] [--control] [--callgrind]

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


def round_order(labels, r):
    """Every label once, starting from a different one each round, every other
    round backwards, so that no program always runs first or after the same
    one."""
    k = r % len(labels)
    order = labels[k:] + labels[:k]
    return order if (r // len(labels)) % 2 == 0 else order[::-1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("old")
    ap.add_argument("builds", nargs="+", help="NEW_BUILD [NEW_BUILD ...] INPUT")
    ap.add_argument("--levels", default="1,2,3")
    ap.add_argument("--directions", default="c,d")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--blocks", type=int, default=1)
    ap.add_argument("--pin", type=int, default=-1)
    ap.add_argument("--callgrind", action="store_true")
    ap.add_argument("--cpu", action="store_true")
    ap.add_argument("--control", action="store_true")
    a = ap.parse_args()
    if len(a.builds) < 2:
        ap.error("give at least one new build and the input")
    global CPU
    CPU = a.cpu
    a.input = a.builds.pop()

    progs = {"old": os.path.join(a.old, "mvesk")}
    for i, d in enumerate(a.builds):
        progs["new" if len(a.builds) == 1 else "new%d" % (i + 1)] = os.path.join(d, "mvesk")
    if a.control:
        progs["old again"] = progs["old"]
    labels = list(progs)
    news = labels[1:]
    for k in news:
        if k.startswith("new") and len(a.builds) > 1:
            print("%s: %s" % (k, a.builds[int(k[3:]) - 1]))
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
            arch[lv, k] = os.path.join(work, "%s-%d.vesk" % (k.replace(" ", "-"), lv))
            run([p, "-%d" % lv, t] + b + ["-c"], a.input, arch[lv, k])
            if not same(arch[lv, "old"], arch[lv, k]):
                sys.exit("level %d: the archives of old and %s differ" % (lv, k))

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
    print("level dir  program    median s  new/old median  (min..max of rounds)")
    for lv in levels:
        for d in directions:
            times = {k: [] for k in labels}
            ratios = {k: [] for k in news}
            for r in range(a.rounds):
                got = {}
                for k in round_order(labels, r):
                    cmd, src = timed(k, lv, d)
                    out = os.path.join(work, "out")
                    got[k] = run(cmd, src, out)
                    if d == "d" and not same(out, a.input):
                        sys.exit("%s level %d: the restored file differs" % (k, lv))
                    times[k].append(got[k])
                for k in news:
                    ratios[k].append(got[k] / got["old"])
            print("%-5d %-4s %-10s %-9.3f" % (lv, d, "old", statistics.median(times["old"])))
            for k in news:
                print("%-5d %-4s %-10s %-9.3f %.3f           (%.3f..%.3f)" % (
                    lv, d, k, statistics.median(times[k]), statistics.median(ratios[k]),
                    min(ratios[k]), max(ratios[k])))
            sys.stdout.flush()

    if a.callgrind:
        print("instructions a byte (callgrind)")
        print("level dir  program    instr/byte  new/old")
        for lv in levels:
            for d in directions:
                ir = {k: callgrind(*command(k, lv, d), work) / size for k in labels
                      if k != "old again"}
                for k in ir:
                    print("%-5d %-4s %-10s %-11.0f %.3f" % (lv, d, k, ir[k], ir[k] / ir["old"]))
                sys.stdout.flush()


if __name__ == "__main__":
    main()
