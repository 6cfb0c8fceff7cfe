#!/usr/bin/env python3
"""Two installer binaries against each other on the same hard-disk installation.

    bench/ab_installer.py OLD NEW [--rounds N] [--base DIR] [--images]

Runs OLD and NEW alternately (one pair a round), each started directly, on
the sample set that NEW's mkdist makes (from folders; with --images from its
1.2M diskette images onto a new 40M hard-disk image that each run makes with
:new=40M), in a fresh folder under --base (default /dev/shm). Prints each
one's median time and the median of the per-pair ratios NEW/OLD with their
min and max. For telling what one change gained: build the tree before and
after it into two folders and give both installers.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

KEYS = b"C\n\nABCDEFGHIJ\nY\n\n\033A\n\033A\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--rounds", type=int, default=41)
    ap.add_argument("--base", default="/dev/shm")
    ap.add_argument("--images", action="store_true")
    a = ap.parse_args()
    root = tempfile.mkdtemp(prefix="ab_installer.", dir=a.base)
    try:
        mkdist = os.path.join(os.path.dirname(os.path.abspath(a.new)), "mkdist")
        out = subprocess.run([mkdist, root + "/dist"], check=True, capture_output=True, text=True)
        setting = out.stdout.splitlines()[0]
        if a.images:
            imgs = root + "/dist/images/1.2M"
            setting = "DOS_DRIVE_A=" + ",".join(
                f"{imgs}/{n}.img" for n in ("install", "speller1", "speller2"))
        keys = root + "/keys"
        with open(keys, "wb") as f:
            f.write(KEYS)
        target = root + ("/hd.img" if a.images else "/hd")

        def run(prog):
            if a.images:
                if os.path.exists(target):
                    os.unlink(target)
                drive_c = target + ":new=40M"
            else:
                shutil.rmtree(target, ignore_errors=True)
                os.mkdir(target)
                drive_c = target
            name, value = setting.split("=", 1)
            env = {name: value, "DOS_DRIVE_C": drive_c, "DOS_CURRENT_DRIVE": "A"}
            fin = os.open(keys, os.O_RDONLY)
            fout = os.open(os.devnull, os.O_WRONLY)
            t0 = time.perf_counter()
            pid = os.posix_spawn(prog, [prog], env, file_actions=[
                (os.POSIX_SPAWN_DUP2, fin, 0), (os.POSIX_SPAWN_DUP2, fout, 1)])
            _, status = os.waitpid(pid, 0)
            t = time.perf_counter() - t0
            os.close(fin)
            os.close(fout)
            if status != 0:
                sys.exit(f"ab_installer: {prog} ended with status {status}")
            return t

        olds, news, ratios = [], [], []
        for _ in range(a.rounds):
            x, y = run(a.old), run(a.new)
            olds.append(x)
            news.append(y)
            ratios.append(y / x)
        print(f"{a.rounds} pairs ({'images' if a.images else 'folders'} on {a.base}): "
              f"old {statistics.median(olds) * 1e3:.2f} ms, new {statistics.median(news) * 1e3:.2f} ms, "
              f"new/old {statistics.median(ratios):.3f} (min {min(ratios):.3f}, max {max(ratios):.3f})")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
