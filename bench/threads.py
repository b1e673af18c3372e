#!/usr/bin/env python3
"""What running blocks side by side costs each block: CPU time per block at -tN.

Cuts INPUT into --blocks equal blocks (-b) and times mvesk from BUILD on it
at each thread count of --threads, compressing and decompressing, with the
thread counts in a different order in every round. Each block is one job, so
the processor time of a run (user + system) divided by the blocks is the
time a job takes; at -t1 a job runs alone, so the ratio of a run's CPU time
to the -t1 run's is what sharing the machine's caches and memory with the
other jobs costs each of them. The memory limit is raised so that every
thread count runs that many jobs at once.

While each run works, the script also samples the process's resident memory
and how much of it lies in transparent huge pages (/proc/PID/smaps_rollup),
and reports the largest share seen: the model tables are mapped with a hint
for huge pages, and a table on small pages costs a TLB miss on nearly every
access. It prints the load average before each level and direction, since
the machine may be shared and other work inflates the ratios too.

  bench/threads.py BUILD INPUT [--levels 1,2,3] [--threads 1,2,4,8]
                   [--blocks 16] [--rounds 3] [--directions c,d]
                   [--extra-args "..."]

Every archive is checked to be the same at every thread count, and every
decompressed file to equal the input.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def sample(pid):
    """Resident and huge-page kilobytes of process pid, or None once it ended."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            rss = huge = 0
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("AnonHugePages:"):
                    huge = int(line.split()[1])
            return rss, huge
    except OSError:
        return None


def run(cmd, stdout_path):
    """Runs cmd; returns (user s, system s, wall s, peak rss kB, huge kB at that peak)."""
    with open(os.devnull, "rb") as fin, open(stdout_path, "wb") as fout:
        t0 = time.perf_counter()
        child = subprocess.Popen(cmd, stdin=fin, stdout=fout)
        peak = (0, 0)
        while True:
            pid, status, usage = os.wait4(child.pid, os.WNOHANG)
            if pid != 0:
                break
            s = sample(child.pid)
            if s and s[0] > peak[0]:
                peak = s
            time.sleep(0.05)
        wall = time.perf_counter() - t0
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("failed: %s" % " ".join(cmd))
        return usage.ru_utime, usage.ru_stime, wall, peak[0], peak[1]


def same(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build")
    ap.add_argument("input")
    ap.add_argument("--levels", default="1,2,3")
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--blocks", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--directions", default="c,d")
    ap.add_argument("--extra-args", default="", help="more options for every run of mvesk")
    a = ap.parse_args()

    prog = os.path.join(a.build, "mvesk")
    size = os.path.getsize(a.input)
    block = -(-size // a.blocks)
    threads = [int(x) for x in a.threads.split(",")]
    extra = a.extra_args.split()
    work = tempfile.mkdtemp(prefix="vesk-threads-")
    memory = "-m%d" % (400 * max(threads))  # room for every job at once at level 3

    print("input %s, %d bytes, %d blocks of %d bytes, %d rounds; cpu = user + system"
          % (a.input, size, a.blocks, block, a.rounds))
    print("level dir  -tN  cpu s   sys s   cpu/cpu(-t1)  wall s  speed-up  huge/rss at peak")
    for lv in [int(x) for x in a.levels.split(",")]:
        archive = os.path.join(work, "a%d.vesk" % lv)
        # Named files, not standard input: a stream is read in order, one block at a time.
        run([prog, "-%d" % lv, "-b%d" % block, "-t%d" % max(threads), memory, "-c", a.input]
            + extra, archive)
        for d in a.directions.split(","):
            print("load average %.1f" % os.getloadavg()[0])
            got = {t: [] for t in threads}
            for r in range(a.rounds):
                order = threads[r % len(threads):] + threads[:r % len(threads)]
                for t in order:
                    out = os.path.join(work, "out")
                    if d == "c":
                        cmd = [prog, "-%d" % lv, "-b%d" % block, "-t%d" % t, memory, "-c",
                               a.input]
                    else:
                        cmd = [prog, "-d", "-t%d" % t, memory, "-c", archive]
                    got[t].append(run(cmd + extra, out))
                    ok = same(out, archive) if d == "c" else same(out, a.input)
                    if not ok:
                        sys.exit("level %d -t%d: the output differs" % (lv, t))
            base = statistics.median(u + s for u, s, _, _, _ in got[threads[0]])
            wall0 = statistics.median(w for _, _, w, _, _ in got[threads[0]])
            for t in threads:
                cpu = statistics.median(u + s for u, s, _, _, _ in got[t])
                sys_s = statistics.median(s for _, s, _, _, _ in got[t])
                wall = statistics.median(w for _, _, w, _, _ in got[t])
                huge = min(h / r if r else 0 for _, _, _, r, h in got[t])
                print("%-5d %-4s %-4d %-7.2f %-7.2f %-13.3f %-7.2f %-9.2f %.2f" % (
                    lv, d, t, cpu, sys_s, cpu / base, wall, wall0 / wall, huge))
                sys.stdout.flush()


if __name__ == "__main__":
    main()
