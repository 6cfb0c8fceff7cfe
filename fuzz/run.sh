#!/bin/sh
# Builds the library fuzz target with clang and the sanitizers in its own
# build folder, makes a small seed corpus and runs the target for SECONDS.
# Exits non-zero on any crash or sanitizer report; prints the executions.
#   fuzz/run.sh SECONDS        (BUILD_DIR overrides /work/main/build-fuzz)
set -eu
SECONDS_TO_RUN=${1:-60}
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(dirname "$HERE")
BUILD_DIR=${BUILD_DIR:-$SRC/build-fuzz}
FLAGS="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link"

cmake -S "$SRC" -B "$BUILD_DIR" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="$FLAGS" -DWL_BUILD_TESTS=OFF -DWL_BUILD_BENCH=OFF -DWL_BUILD_FUZZ=ON >/dev/null
cmake --build "$BUILD_DIR" -j4 --target fuzz_library >/dev/null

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

LOG="$BUILD_DIR/fuzz.log"
set +e
"$BUILD_DIR/bin/fuzz_library" -max_total_time="$SECONDS_TO_RUN" -max_len=8192 -timeout=20 \
  -print_final_stats=1 -artifact_prefix="$BUILD_DIR/" "$CORPUS" "$SEEDS" >"$LOG" 2>&1
RC=$?
set -e
RUNS=$(sed -n 's/^stat::number_of_executed_units: *//p' "$LOG" | tail -1)
if [ "$RC" -ne 0 ] || grep -q "ERROR: AddressSanitizer\|runtime error:\|deadly signal\|ERROR: libFuzzer" "$LOG"; then
  tail -n 40 "$LOG"
  echo "fuzz_library: FAILED after ${RUNS:-?} executions (log: $LOG)"
  exit 1
fi
echo "fuzz_library: ${RUNS:-0} executions in ${SECONDS_TO_RUN}s, no crash or sanitizer report"
