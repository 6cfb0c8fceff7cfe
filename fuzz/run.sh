#!/bin/sh
# Builds the fuzz targets with clang and the sanitizers in their own build
# folder, makes small seed corpora and runs the library targets for SECONDS
# (the library layer three quarters of them, the library tool TOOL_SECONDS,
# by default the other quarter) and the image targets for IMAGE_SECONDS
# (over memory three quarters of them, over a real host file the rest).
# Exits non-zero on any crash or sanitizer report; prints the executions of
# each.
#   fuzz/run.sh [SECONDS [IMAGE_SECONDS [TOOL_SECONDS]]]   (BUILD_DIR overrides ./build-fuzz)
set -eu
SECONDS_TO_RUN=${1:-60}
IMAGE_SECONDS=${2:-60}
TOOL_SECONDS=${3:-$((SECONDS_TO_RUN / 4))}
IMAGE_HOST_SECONDS=$((IMAGE_SECONDS / 4 > 0 ? IMAGE_SECONDS / 4 : 1))
IMAGE_MEMORY_SECONDS=$((IMAGE_SECONDS > IMAGE_HOST_SECONDS ? IMAGE_SECONDS - IMAGE_HOST_SECONDS : 1))
LIBRARY_SECONDS=$((SECONDS_TO_RUN > TOOL_SECONDS ? SECONDS_TO_RUN - TOOL_SECONDS : 1))
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(dirname "$HERE")
BUILD_DIR=${BUILD_DIR:-$SRC/build-fuzz}
FLAGS="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link"

cmake -S "$SRC" -B "$BUILD_DIR" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="$FLAGS" -DWL_BUILD_TESTS=OFF -DWL_BUILD_BENCH=OFF -DWL_BUILD_FUZZ=ON >/dev/null
cmake --build "$BUILD_DIR" -j2 --target fuzz_library fuzz_image fuzz_image_host fuzz_loomlib >/dev/null

SEEDS="$BUILD_DIR/fuzz-seeds"
CORPUS="$BUILD_DIR/fuzz-corpus"
mkdir -p "$SEEDS" "$CORPUS"
python3 - "$SEEDS" <<'PY'
import struct, sys, os
out = sys.argv[1]

def lib(items, short=False, slack=0):
    """items: (kind, name, data): member, alias (data = target), deleted, dead."""
    w = 2 if short else 4
    h = 14 if short else 22
    dirused = sum(len(n) + 5 for k, n, d in items if k != 'dead')
    dircap = dirused + slack
    at = 2 + h + dircap
    data = b''; d = b''; where = {}; entries = dirdead = datadead = 0
    def block(b):
        nonlocal data
        pos = at + len(data)
        data += (struct.pack('<h', len(b)) if short else struct.pack('<i', len(b))) + b
        return pos
    for k, n, b in items:
        if k == 'member':
            where[n] = block(b); d += struct.pack('<i', where[n]) + n.encode() + b'\n'; entries += 1
        elif k == 'alias':
            d += struct.pack('<i', where[b]) + n.encode() + b'\n'; entries += 1
        elif k == 'deleted':
            block(b); d += struct.pack('<i', 0) + n.encode() + b'\n'; dirdead += len(n) + 5; datadead += len(b)
        else:
            block(b); datadead += len(b)
    body = d + b'\0' * slack + data
    if short:
        head = struct.pack('<HHiii', 0, entries, dircap, dirused, dirdead)
        return head + body
    size = 24 + len(body)
    return struct.pack('<HHiiiii', 0x8000, entries, dircap, dirused, dirdead, datadead, size) + body

seeds = {
    'empty': lib([]),
    'roomy': lib([], slack=40),
    'mixed': lib([('member', 'HELV12', b'h' * 40), ('deleted', 'OLD', b'o' * 9),
                  ('member', 'COUR10', b'c' * 300), ('alias', 'COURIER', 'COUR10'),
                  ('member', 'EMPTY', b''), ('dead', '', b'd' * 20)], slack=5),
    'short': lib([('member', 'A', b'abc'), ('deleted', 'B', b'bb'), ('member', 'C', b'')], short=True),
    'deadfirst': lib([('dead', '', b'x' * 12), ('member', 'K', b'k')]),
    'notalib': b'\x01\x00plain text',
}
for i, (name, body) in enumerate(seeds.items()):
    for j, script in enumerate([b'\x01\x02\x01\x10\x00', b'\x00\x40\x00\x50\x1c',
                                b'\x03\xff\x03\xa0\x00', b'\x01\x10\x00\xc0\x0a']):
        with open(os.path.join(out, f'{name}-{j}'), 'wb') as f:
            f.write(script + body)
PY

# Runs one target for a bounded time: TARGET SECONDS MAX_LEN LOG ARTIFACT_PREFIX
# CORPUS SEEDS. A crash, a sanitizer report or a libFuzzer error fails the run
# with the end of its log.
run_target() {
  set +e
  "$BUILD_DIR/bin/$1" -max_total_time="$2" -max_len="$3" -timeout=20 \
    -print_final_stats=1 -artifact_prefix="$5" "$6" "$7" >"$4" 2>&1
  RC=$?
  set -e
  RUNS=$(sed -n 's/^stat::number_of_executed_units: *//p' "$4" | tail -1)
  if [ "$RC" -ne 0 ] || grep -q "ERROR: AddressSanitizer\|runtime error:\|deadly signal\|ERROR: libFuzzer" "$4"; then
    tail -n 40 "$4"
    echo "$1: FAILED after ${RUNS:-?} executions (log: $4)"
    exit 1
  fi
  echo "$1: ${RUNS:-0} executions in ${2}s, no crash or sanitizer report"
}

run_target fuzz_library "$LIBRARY_SECONDS" 8192 "$BUILD_DIR/fuzz.log" "$BUILD_DIR/" "$CORPUS" "$SEEDS"

# The library tool: the same libraries behind four script bytes (command,
# where the library is, which operation fails, a size) and a member name.
TOOL_SEEDS="$BUILD_DIR/fuzz-tool-seeds"
TOOL_CORPUS="$BUILD_DIR/fuzz-tool-corpus"
mkdir -p "$TOOL_SEEDS" "$TOOL_CORPUS"
for seed in "$SEEDS"/*-0; do
  base=$(basename "$seed" -0)
  i=0
  for script in '\000\000\000\000' '\005\001\000\003' '\006\000\011\000' '\010\002\000\012' \
      '\011\000\004\000' '\004\003\000\000' '\012\000\013\050'; do
    { printf "$script"; printf 'COUR10\000'; tail -c +6 "$seed"; } >"$TOOL_SEEDS/$base-$i"
    i=$((i + 1))
  done
done
run_target fuzz_loomlib "$TOOL_SECONDS" 8192 "$BUILD_DIR/fuzz-tool.log" "$BUILD_DIR/tool-" \
  "$TOOL_CORPUS" "$TOOL_SEEDS"

# Disk images: small FAT12 volumes with files, a subdirectory, a long name, a
# deleted entry and a label; the same behind a partition table.
IMAGE_SEEDS="$BUILD_DIR/fuzz-image-seeds"
IMAGE_CORPUS="$BUILD_DIR/fuzz-image-corpus"
mkdir -p "$IMAGE_SEEDS" "$IMAGE_CORPUS"
python3 - "$IMAGE_SEEDS" <<'PY'
import struct, sys, os
out = sys.argv[1]

def entry(name, attr, first, size):
    return name.ljust(11).encode()[:11] + bytes([attr]) + bytes(10) + struct.pack('<HHHI', 0x6000, 0x5A21, first, size)

def volume(total=80, spc=1, root=16, fat_sectors=1, label=b'FUZZ'):
    boot = bytearray(512)
    boot[0:3] = b'\xeb\x3c\x90'
    boot[3:11] = b'FUZZSEED'
    struct.pack_into('<HBHBHHBHHHII', boot, 11, 512, spc, 1, 2, root, total, 0xF8, fat_sectors, 63, 16, 0, 0)
    boot[510:512] = b'\x55\xaa'
    fat = {0: 0xFF8, 1: 0xFFF}
    root_entries = [entry(label.decode(), 0x08, 0, 0)]
    data = {}
    def chain(start, n):
        for i in range(n):
            fat[start + i] = start + i + 1 if i + 1 < n else 0xFFF
    chain(2, 3); data[2] = b'a' * 1300
    root_entries.append(b'\x41' + 'long'.encode('utf-16-le') + bytes(1) + b'\x0f' + bytes(20))
    root_entries.append(entry('ALPHA   TXT', 0x20, 2, 1300))
    root_entries.append(b'\xe5' + entry('GONE    TXT', 0x20, 0, 0)[1:])
    chain(5, 1); data[5] = entry('.', 0x10, 5, 0) + entry('..', 0x10, 0, 0) + entry('INNER   DAT', 0x20, 6, 20)
    root_entries.append(entry('SUB', 0x10, 5, 0))
    chain(6, 1); data[6] = b'i' * 20
    root_entries.append(entry('EMPTY', 0x20, 0, 0))
    fatb = bytearray(fat_sectors * 512)
    for c, v in fat.items():
        i = c + c // 2
        w = struct.unpack_from('<H', fatb, i)[0]
        w = (w & 0x000F) | (v << 4) if c & 1 else (w & 0xF000) | v
        struct.pack_into('<H', fatb, i, w)
    rootb = b''.join(root_entries).ljust(root * 32, b'\0')
    img = bytearray(boot + fatb + fatb + rootb)
    data_at = len(img)
    img += bytes(total * 512 - len(img))
    for c, b in data.items():
        at = data_at + (c - 2) * spc * 512
        img[at:at + len(b)] = b
    return bytes(img)

def partitioned(vol, kind=0x06):
    mbr = bytearray(512)
    struct.pack_into('<B3sB3sII', mbr, 0x1BE, 0x80, b'\0\1\0', kind, b'\0\0\0', 1, len(vol) // 512)
    mbr[510:512] = b'\x55\xaa'
    return bytes(mbr) + vol

seeds = {'plain': volume(), 'bigcluster': volume(total=120, spc=2), 'tinyroot': volume(root=16, total=40),
         'partitioned': partitioned(volume()), 'lba': partitioned(volume(), 0x0E)}
for name, body in seeds.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(body)
PY

run_target fuzz_image "$IMAGE_MEMORY_SECONDS" 65536 "$BUILD_DIR/fuzz-image.log" "$BUILD_DIR/image-" \
  "$IMAGE_CORPUS" "$IMAGE_SEEDS"
IMAGE_HOST_CORPUS="$BUILD_DIR/fuzz-image-host-corpus"
mkdir -p "$IMAGE_HOST_CORPUS"
# Its image file on a memory file system where there is one: the host's
# calls are the same, the syncs cheaper.
[ -d /dev/shm ] && export TMPDIR=/dev/shm
run_target fuzz_image_host "$IMAGE_HOST_SECONDS" 65536 "$BUILD_DIR/fuzz-image-host.log" \
  "$BUILD_DIR/image-host-" "$IMAGE_HOST_CORPUS" "$IMAGE_SEEDS"
