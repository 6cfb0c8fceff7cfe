#!/bin/sh
# Builds the installer and the sample-set maker into ./build, makes a sample
# distribution set under ./scratch/demo and runs the installer on it in this
# terminal: the install and speller disks in drive A:, three blank diskettes
# in drive B:, a hard disk in C:.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
scratch="$root/scratch/demo"

echo "Building the installer and mkdist in $build ..."
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target installer mkdist >/dev/null

# A fresh set each time: mkdist only writes into empty folders.
rm -rf "$scratch"
mkdir -p "$scratch/harddisk" "$scratch/blank1" "$scratch/blank2" "$scratch/blank3"
setting=$("$build/bin/mkdist" "$scratch/dist")
export "$setting"
export DOS_DRIVE_B="$scratch/blank1:size=1.2M,$scratch/blank2:size=1.2M,$scratch/blank3:size=1.2M"
export DOS_DRIVE_C="$scratch/harddisk"
export DOS_CURRENT_DRIVE=A
unset WORDLOOM || true

printf '%s\n' "To change diskettes press Alt+A (install and speller disks) or Alt+B (blank diskettes), or Esc then the letter; the terminal's title shows which disk is in."
printf 'Press ENTER to start the installer. '
read -r _ || true

status=0
"$build/bin/installer" || status=$?

echo
echo "The installer ended with exit code $status."
echo "Hard disk C: is $scratch/harddisk (C:\\BIN and C:\\WORDLOOM unless you chose others);"
echo "the diskettes of drive B: are $scratch/blank1, blank2 and blank3."
exit "$status"
