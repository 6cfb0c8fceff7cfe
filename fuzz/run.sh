#!/bin/sh
# Builds the fuzz targets with clang and the sanitizers in their own build
# folder, makes small seed corpora and runs the library targets for SECONDS
# (the library layer three quarters of them, the library tool TOOL_SECONDS,
# by default the other quarter) and the image targets for IMAGE_SECONDS
# (over memory half of them, over a real host file a quarter, the
# containers, a host file mounted as every medium entry is, the rest).
# Exits non-zero on any crash or sanitizer report; prints the executions of
# each.
#   fuzz/run.sh [SECONDS [IMAGE_SECONDS [TOOL_SECONDS]]]   (BUILD_DIR overrides ./build-fuzz)
set -eu
SECONDS_TO_RUN=${1:-60}
IMAGE_SECONDS=${2:-60}
TOOL_SECONDS=${3:-$((SECONDS_TO_RUN / 4))}
IMAGE_HOST_SECONDS=$((IMAGE_SECONDS / 4 > 0 ? IMAGE_SECONDS / 4 : 1))
CONTAINER_SECONDS=$IMAGE_HOST_SECONDS
IMAGE_MEMORY_SECONDS=$((IMAGE_SECONDS > 2 * IMAGE_HOST_SECONDS ? IMAGE_SECONDS - 2 * IMAGE_HOST_SECONDS : 1))
LIBRARY_SECONDS=$((SECONDS_TO_RUN > TOOL_SECONDS ? SECONDS_TO_RUN - TOOL_SECONDS : 1))
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(dirname "$HERE")
BUILD_DIR=${BUILD_DIR:-$SRC/build-fuzz}
FLAGS="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link"

cmake -S "$SRC" -B "$BUILD_DIR" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="$FLAGS" -DWL_BUILD_TESTS=OFF -DWL_BUILD_BENCH=OFF -DWL_BUILD_FUZZ=ON >/dev/null
cmake --build "$BUILD_DIR" -j2 --target fuzz_library fuzz_image fuzz_image_host fuzz_loomlib \
  fuzz_containers >/dev/null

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
CONTAINER_SEEDS="$BUILD_DIR/fuzz-container-seeds"
CONTAINER_CORPUS="$BUILD_DIR/fuzz-container-corpus"
mkdir -p "$IMAGE_SEEDS" "$IMAGE_CORPUS" "$CONTAINER_SEEDS" "$CONTAINER_CORPUS"
python3 - "$IMAGE_SEEDS" "$CONTAINER_SEEDS" <<'PY'
import struct, sys, os
out = sys.argv[1]

def entry(name, attr, first, size):
    return name.ljust(11).encode()[:11] + bytes([attr]) + bytes(10) + struct.pack('<HHHI', 0x6000, 0x5A21, first, size)

def volume(total=80, spc=1, root=16, fat_sectors=1, label=b'FUZZ', track=63, heads=16):
    boot = bytearray(512)
    boot[0:3] = b'\xeb\x3c\x90'
    boot[3:11] = b'FUZZSEED'
    struct.pack_into('<HBHBHHBHHHII', boot, 11, 512, spc, 1, 2, root, total, 0xF8, fat_sectors, track, heads, 0, 0)
    boot[510:512] = b'\x55\xaa'
    fat = {0: 0xFF8, 1: 0xFFF}
    root_entries = [entry(label.decode(), 0x08, 0, 0)]
    data = {}
    def chain(start, n):
        for i in range(n):
            fat[start + i] = start + i + 1 if i + 1 < n else 0xFFF
    chain(2, 3); data[2] = b'a' * 1300
    root_entries.append(b'\x41' + 'long'.encode('utf-16-le') + bytes(2) + b'\x0f' + bytes(20))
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

def fat32_volume(total=160, spc=1, reserved=4, label=b'FUZZ32'):
    clusters = total  # an upper bound, enough for the FAT's size
    fat_sectors = (4 * (clusters + 2) + 511) // 512
    boot = bytearray(512)
    boot[0:3] = b'\xeb\x58\x90'
    boot[3:11] = b'FUZZSEED'
    struct.pack_into('<HBHBHHBHHHII', boot, 11, 512, spc, reserved, 2, 0, 0, 0xF8, 0, 63, 16, 0, total)
    struct.pack_into('<IHHIHH', boot, 36, fat_sectors, 0, 0, 2, 1, 0)
    boot[66] = 0x29
    boot[71:82] = label.ljust(11)
    boot[82:90] = b'FAT32   '
    boot[510:512] = b'\x55\xaa'
    info = bytearray(512)
    struct.pack_into('<I', info, 0, 0x41615252)
    struct.pack_into('<III', info, 484, 0x61417272, 0xFFFFFFFF, 0xFFFFFFFF)
    struct.pack_into('<I', info, 508, 0xAA550000)
    fat = {0: 0x0FFFFFF8, 1: 0x0FFFFFFF, 2: 0x0FFFFFFF, 3: 4, 4: 0x0FFFFFFF, 5: 0x0FFFFFFF, 6: 0x0FFFFFFF}
    fatb = bytearray(fat_sectors * 512)
    for c, v in fat.items():
        struct.pack_into('<I', fatb, 4 * c, v)
    def first(name, attr, c, size):
        e = bytearray(entry(name, attr, c & 0xFFFF, size))
        struct.pack_into('<H', e, 20, c >> 16)
        return bytes(e)
    root = (entry(label.decode(), 0x08, 0, 0) + first('ALPHA   TXT', 0x20, 3, 512 * spc + 188) +
            first('SUB', 0x10, 5, 0) + b'\xe5' + entry('GONE    TXT', 0x20, 0, 0)[1:])
    sub = entry('.', 0x10, 5, 0) + entry('..', 0x10, 0, 0) + first('INNER   DAT', 0x20, 6, 20)
    img = bytearray(boot + info + bytes(512 * (reserved - 2)) + fatb + fatb)
    data_at = len(img)
    img += bytes(total * 512 - len(img))
    for c, b in {2: root, 3: b'b' * (512 * spc + 188), 5: sub, 6: b'i' * 20}.items():
        at = data_at + (c - 2) * spc * 512
        img[at:at + len(b)] = b
    return bytes(img)

seeds = {'plain': volume(), 'bigcluster': volume(total=120, spc=2), 'tinyroot': volume(root=16, total=40),
         'partitioned': partitioned(volume()), 'lba': partitioned(volume(), 0x0E),
         'fat32': fat32_volume(), 'fat32-chs': partitioned(fat32_volume(), 0x0B),
         'fat32-lba': partitioned(fat32_volume(total=200, spc=2), 0x0C)}
for name, body in seeds.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(body)

# The containers: VHDs (fixed, and dynamic with small blocks so that a FAT16
# volume fits the input), a ZIP and a tar of an image, an ImageDisk image.
import io, tarfile, zipfile, time
def vhd_footer(disk, kind, data_offset):
    f = bytearray(512)
    f[0:8] = b'conectix'
    struct.pack_into('>IIQI4sI4sQQHBBI', f, 8, 2, 0x00010000, data_offset, 0, b'wlfz', 0x00010000,
                     b'Wi2k', disk, disk, disk // 512 // 16 // 63, 16, 63, kind)
    struct.pack_into('>I', f, 64, ~sum(f) & 0xFFFFFFFF)
    return bytes(f)

def fixed_vhd(disk_image):
    return disk_image + vhd_footer(len(disk_image), 2, 0xFFFFFFFFFFFFFFFF)

def dynamic_vhd(disk_image, block=4096):
    entries = (len(disk_image) + block - 1) // block
    table_bytes = (entries * 4 + 511) // 512 * 512
    footer = vhd_footer(len(disk_image), 3, 512)
    head = bytearray(1024)
    head[0:8] = b'cxsparse'
    struct.pack_into('>QQIII', head, 8, 0xFFFFFFFFFFFFFFFF, 1536, 0x00010000, entries, block)
    struct.pack_into('>I', head, 36, ~sum(head) & 0xFFFFFFFF)
    table = [0xFFFFFFFF] * entries
    blocks = b''
    at = 1536 + table_bytes
    for b in range(entries):
        chunk = disk_image[b * block:(b + 1) * block].ljust(block, b'\0')
        if not any(chunk):
            continue
        table[b] = (at + len(blocks)) // 512
        blocks += b'\xff' * 512 + chunk
    bat = b''.join(struct.pack('>I', e) for e in table).ljust(table_bytes, b'\xff')
    return footer + bytes(head) + bat + blocks + footer

def fat16_volume(total=4200):
    # 4096-odd clusters of one sector: the fewest a FAT16 volume has.
    boot = bytearray(512)
    boot[0:3] = b'\xeb\x3c\x90'
    boot[3:11] = b'FUZZSEED'
    struct.pack_into('<HBHBHHBHHHII', boot, 11, 512, 1, 1, 2, 16, total, 0xF8, 17, 63, 16, 0, 0)
    boot[510:512] = b'\x55\xaa'
    fat = bytearray(17 * 512)
    struct.pack_into('<HHHH', fat, 0, 0xFFF8, 0xFFFF, 3, 0xFFFF)
    root = (entry('FUZZ16', 0x08, 0, 0) + entry('ALPHA   TXT', 0x20, 2, 900)).ljust(512, b'\0')
    img = bytearray(boot + fat + fat + root)
    img += b'a' * 900
    return bytes(img).ljust(total * 512, b'\0')

def imd(raw, cylinders, heads, sectors):
    out = bytearray(b'IMD 1.18: 26/12/2026 00:00:00\r\nseed\x1a')
    at = 0
    for c in range(cylinders):
        for h in range(heads):
            out += bytes([5, c, h, sectors, 2]) + bytes(range(1, sectors + 1))
            for s in range(sectors):
                data = raw[at:at + 512]
                at += 512
                out += bytes([2, data[0]]) if data.count(data[0]) == 512 else b'\x01' + data
    return bytes(out)

def tar_of(members, mode):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode=mode) as t:
        for name, body in members:
            info = tarfile.TarInfo(name)
            info.size = len(body)
            info.mtime = 0
            t.addfile(info, io.BytesIO(body))
    return buf.getvalue()

def zip_of(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w', zipfile.ZIP_DEFLATED) as z:
        for name, body in members:
            z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), body)
    return buf.getvalue()

small = volume()
diskette = volume(total=320, root=64, track=8, heads=1)  # 160K: 40 tracks of 8 sectors, one side
containers = {
    'vhd-fixed': fixed_vhd(partitioned(small)),
    'vhd-dynamic': dynamic_vhd(partitioned(fat16_volume(), 0x04)),
    'vhd-dynamic-fat32': dynamic_vhd(partitioned(fat32_volume(), 0x0C)),
    'zip': zip_of([('DISK1.IMG', small), ('DISK2.IMG', volume(total=40, root=16))]),
    'zip-files': zip_of([('README.TXT', b'read me\r\n'), ('SUB/INNER.DAT', b'i' * 30)]),
    'tar-gz': tar_of([('disk.img', small)], 'w:gz'),
    'imd': imd(diskette, 40, 1, 8),
    'fat32': seeds['fat32-lba'],
}
for name, body in containers.items():
    with open(os.path.join(sys.argv[2], name), 'wb') as f:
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

# The containers: the seeds' VHDs, archives and ImageDisk image, and the
# FAT32 volume, each a host file mounted as a medium entry is. A crash in
# libdsk ends only its child process, as it would in the programs.
run_target fuzz_containers "$CONTAINER_SECONDS" 131072 "$BUILD_DIR/fuzz-containers.log" \
  "$BUILD_DIR/containers-" "$CONTAINER_CORPUS" "$CONTAINER_SEEDS"
