#!/bin/sh
# Adds printers to the copy that tools/demo-install.sh installed: builds
# newjet into ./build-demo and runs it in this terminal with the demo's install
# disk in drive A: and its hard disk in C:. Arguments go to newjet (the data
# directory, if the installation used another one than C:\WORDLOOM).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
# A build of its own with only the programs: no test or benchmark libraries
# needed. JOBS sets how many compilers run at once (default 2).
build="$root/build-demo"
jobs="${JOBS:-2}"
scratch="$root/scratch/demo"

if [ ! -d "$scratch/dist/install" ] || [ ! -d "$scratch/harddisk" ]; then
  echo "No demo installation under $scratch; run tools/demo-install.sh first." >&2
  exit 1
fi

echo "Building newjet in $build with $jobs jobs ..."
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWL_BUILD_TESTS=OFF -DWL_BUILD_BENCH=OFF \
  -DWL_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target newjet

export DOS_DRIVE_A="$scratch/dist/install:label=LOOMS-PC"
export DOS_DRIVE_C="$scratch/harddisk"
export DOS_CURRENT_DRIVE=A
unset WORDLOOM || true

status=0
"$build/bin/newjet" "$@" || status=$?

echo
echo "newjet ended with exit code $status; the data directory is under $scratch/harddisk."
exit "$status"
