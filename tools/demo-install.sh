#!/bin/sh
# Builds the installer and the sample-set maker into ./build-demo, makes a sample
# distribution set under ./scratch/demo and runs the installer on it in this
# terminal: the install and speller disks in drive A:, three blank diskettes
# in drive B:, a hard disk in C:.
#   tools/demo-install.sh                folders
#   tools/demo-install.sh --images       the disks as 1.2M diskette images, onto
#                                        a new 40M hard-disk image and blank
#                                        1.2M diskette images, ready for a PC
#                                        emulator (also --images=1.2M)
#   tools/demo-install.sh --images=360K  the same with 360K diskette images
#   tools/demo-install.sh --images=imd   the 1.2M disks as ImageDisk images
#                                        (named by a wildcard), as with --images
#   tools/demo-install.sh --images=zip   the 1.2M disks from one ZIP of their
#                                        images, as with --images
# DEMO_BIN=DIR takes the programs already built in DIR instead of building;
# DEMO_DIR=DIR puts the demo there instead of ./scratch/demo.
set -eu
images=no
case "${1:-}" in
  --images | --images=1.2M) images=1.2M ;;
  --images=360K) images=360K ;;
  --images=imd) images=imd ;;
  --images=zip) images=zip ;;
  "") ;;
  *) echo "usage: $0 [--images[=1.2M|=360K|=imd|=zip]]" >&2; exit 2 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
jobs="${JOBS:-2}"
scratch="${DEMO_DIR:-$root/scratch/demo}"
if [ -n "${DEMO_BIN:-}" ]; then
  bin="$DEMO_BIN"
else
  # A build of its own with only the programs: no test or benchmark
  # libraries needed. JOBS sets how many compilers run at once (default 2).
  build="$root/build-demo"
  echo "Building the installer and mkdist in $build with $jobs jobs ..."
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWL_BUILD_TESTS=OFF -DWL_BUILD_BENCH=OFF \
    -DWL_BUILD_FUZZ=OFF >/dev/null
  cmake --build "$build" -j"$jobs" --target installer mkdist
  bin="$build/bin"
fi

# A fresh set each time: mkdist only writes into empty folders.
if [ -n "${DEMO_DIR:-}" ]; then
  # A folder given is never emptied: it must be new or empty.
  if [ -e "$scratch" ] && ! rmdir "$scratch" 2>/dev/null; then
    echo "$scratch is not empty; DEMO_DIR must name a new or empty folder." >&2
    exit 2
  fi
else
  rm -rf "$scratch"
fi
mkdir -p "$scratch/harddisk" "$scratch/blank1" "$scratch/blank2" "$scratch/blank3"
setting=$("$bin/mkdist" "$scratch/dist")
if [ "$images" != no ]; then
  rmdir "$scratch/harddisk" "$scratch/blank1" "$scratch/blank2" "$scratch/blank3"
  d="$scratch/dist/images/$images"
  blanks=$images
  case "$images" in
    imd) export DOS_DRIVE_A="$d/*.imd"; blanks=1.2M ;;
    zip) export DOS_DRIVE_A="$scratch/dist/images/wordloom.zip"; blanks=1.2M ;;
    *) export DOS_DRIVE_A="$d/install.img,$d/speller1.img,$d/speller2.img" ;;
  esac
  export DOS_DRIVE_B="$scratch/blank1.img:new=$blanks,$scratch/blank2.img:new=$blanks,$scratch/blank3.img:new=$blanks"
  export DOS_DRIVE_C="$scratch/harddisk.img:new=40M"
else
  export "$setting"
  export DOS_DRIVE_B="$scratch/blank1:size=1.2M,$scratch/blank2:size=1.2M,$scratch/blank3:size=1.2M"
  export DOS_DRIVE_C="$scratch/harddisk"
fi
export DOS_CURRENT_DRIVE=A
unset WORDLOOM || true

printf '%s\n' "To change diskettes press Alt+A (install and speller disks) or Alt+B (blank diskettes), or Esc then the letter, or F12 for the drive last used; the status line under the screen shows which disk is in (the prompts ask for the disks by their labels)."
printf 'Press ENTER to start the installer. '
read -r _ || true

status=0
"$bin/installer" || status=$?

echo
echo "The installer ended with exit code $status."
if [ "$images" != no ]; then
  hd="$scratch/harddisk.img"
  cylinders=$(( $(stat -c %s "$hd") / 516096 ))
  echo "Hard disk C: is the image $hd ($cylinders cylinders of 16 heads and 63 sectors);"
  echo "the $blanks diskettes of drive B: are $scratch/blank1.img, blank2.img and blank3.img."
  echo "To use them in a PC emulator (dosbox), mount them with:"
  echo "  imgmount c $hd -t hdd -size 512,63,16,$cylinders"
  echo "  imgmount a $scratch/blank1.img -t floppy"
  echo "With mtools: mdir -i $hd@@32256 ::"
else
  echo "Hard disk C: is $scratch/harddisk (C:\\BIN and C:\\WORDLOOM unless you chose others);"
  echo "the diskettes of drive B: are $scratch/blank1, blank2 and blank3."
fi
exit "$status"
