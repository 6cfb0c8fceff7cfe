#!/bin/sh
# Adds printers to the copy that tools/demo-install.sh installed: builds
# newjet into ./build-demo and runs it in this terminal with the demo's install
# disk in drive A: and its hard disk in C: (the hard-disk image after
# demo-install.sh --images, else the folder). Arguments go to newjet (the data
# directory, if the installation used another one than C:\WORDLOOM).
# DEMO_BIN=DIR takes newjet already built in DIR; DEMO_DIR=DIR is where
# demo-install.sh put the demo.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
jobs="${JOBS:-2}"
scratch="${DEMO_DIR:-$root/scratch/demo}"

# demo-install.sh makes one of the two afresh each time.
if [ -f "$scratch/harddisk.img" ]; then
  hd="$scratch/harddisk.img"
elif [ -d "$scratch/harddisk" ]; then
  hd="$scratch/harddisk"
else
  hd=""
fi
if [ ! -d "$scratch/dist/install" ] || [ -z "$hd" ]; then
  echo "No demo installation under $scratch; run tools/demo-install.sh first." >&2
  exit 1
fi

if [ -n "${DEMO_BIN:-}" ]; then
  bin="$DEMO_BIN"
else
  # A build of its own with only the programs: no test or benchmark
  # libraries needed. JOBS sets how many compilers run at once (default 2).
  build="$root/build-demo"
  echo "Building newjet in $build with $jobs jobs ..."
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWL_BUILD_TESTS=OFF -DWL_BUILD_BENCH=OFF \
    -DWL_BUILD_FUZZ=OFF >/dev/null
  cmake --build "$build" -j"$jobs" --target newjet
  bin="$build/bin"
fi

export DOS_DRIVE_A="$scratch/dist/install:label=LOOMS-PC"
export DOS_DRIVE_C="$hd"
export DOS_CURRENT_DRIVE=A
unset WORDLOOM || true

status=0
"$bin/newjet" "$@" || status=$?

echo
if [ -f "$hd" ]; then
  echo "newjet ended with exit code $status; the data directory is on the image $hd"
  echo "(with mtools: mdir -i $hd@@32256 ::WORDLOOM)."
else
  echo "newjet ended with exit code $status; the data directory is under $hd."
fi
exit "$status"
