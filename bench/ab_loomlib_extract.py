#!/usr/bin/env python3
"""Two loomlib binaries against each other on one extract --all.

    bench/ab_loomlib_extract.py OLD NEW [--members N] [--rounds N] [--base DIR]

Makes a long-form library of N members of 200 bytes each (default 2000) in
a fresh folder under --base (default /tmp, a disk: the syncs are what
costs), then runs `OLD extract --all` and `NEW extract --all` into fresh
folders alternately (one pair a round), each started directly. Prints each
one's median time and the median of the per-pair ratios OLD/NEW with their
min and max. For telling what one change gained: build the tree before and
after it into two folders and give both binaries.
"""
import argparse
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time


def library(n):
    names = [f"M{i:05d}.FNT".encode() for i in range(n)]
    datas = [bytes((i * 7 + j) % 251 for j in range(200)) for i in range(n)]
    dirused = sum(len(x) + 5 for x in names)
    at = 24 + dirused
    entries, data = b"", b""
    for name, block in zip(names, datas):
        entries += struct.pack("<i", at + len(data)) + name + b"\n"
        data += struct.pack("<i", len(block)) + block
    body = entries + data
    head = struct.pack("<HHiiiii", 0x8000, n, dirused, dirused, 0, 0, 24 + len(body))
    return head + body


def timed(binary, lib, out):
    shutil.rmtree(out, ignore_errors=True)
    start = time.monotonic()
    done = subprocess.run([binary, "extract", "--all", lib, out], stdout=subprocess.DEVNULL)
    took = time.monotonic() - start
    if done.returncode != 0:
        sys.exit(f"{binary} failed with {done.returncode}")
    return took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--members", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--base", default="/tmp")
    a = ap.parse_args()
    if not 0 < a.members < 32768:
        sys.exit("--members: 1 to 32767")
    with tempfile.TemporaryDirectory(dir=a.base) as work:
        lib = f"{work}/L.LIB"
        with open(lib, "wb") as f:
            f.write(library(a.members))
        old, new = [], []
        for _ in range(a.rounds):
            old.append(timed(a.old, lib, f"{work}/old"))
            new.append(timed(a.new, lib, f"{work}/new"))
    ratios = [o / n for o, n in zip(old, new)]
    print(f"{a.members} members, {a.rounds} pairs")
    print(f"old median {statistics.median(old):.3f} s, new median {statistics.median(new):.3f} s")
    print(f"old/new median {statistics.median(ratios):.2f} (min {min(ratios):.2f}, max {max(ratios):.2f})")


if __name__ == "__main__":
    main()
