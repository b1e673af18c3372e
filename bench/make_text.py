#!/usr/bin/env python3
"""Writes a large English-like text made from the corpus's own text files.

The shared corpus holds no large text, and benchmarks download nothing, so the
larger text input is generated: a chain over words (each word with the blanks
and line break after it) in which every next word is drawn from those that
follow the previous two words somewhere in the corpus text. Its vocabulary,
spelling and short-range grammar are those of the corpus; longer phrases of
the corpus recur in it more often than in natural text of that size.
The same seed and sources give the same bytes on every machine.

Usage: make_text.py OUTPUT SIZE_BYTES SOURCE_FILE...
"""
import random
import re
import sys


def main():
    output, size, sources = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    words = []
    for name in sorted(sources):
        with open(name, "rb") as f:
            words += re.findall(rb"\S+\s*", f.read())
    follow = {}
    for a, b, c in zip(words, words[1:], words[2:]):
        follow.setdefault((a, b), []).append(c)

    rng = random.Random(20261222)
    pairs = list(follow)
    out, length = [], 0
    a, b = words[0], words[1]
    while length < size:
        nexts = follow.get((a, b))
        if nexts is None:  # the last pair of the sources: start again anywhere
            a, b = pairs[rng.randrange(len(pairs))]
            continue
        c = nexts[rng.randrange(len(nexts))]
        out.append(c)
        length += len(c)
        a, b = b, c
    with open(output, "wb") as f:
        f.write(b"".join(out)[:size])


if __name__ == "__main__":
    main()
