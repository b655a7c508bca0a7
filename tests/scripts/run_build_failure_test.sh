#!/usr/bin/env bash
# scripts/run with a build that fails: it says it is building, prints the end
# of the build's log, exits non-zero, and touches nothing else: a drive left
# mounted in its run folder stays mounted. Run by CTest with the source folder.
set -uo pipefail
SRC=$1
T=$(mktemp -d)
DRIVE="$T/run/drives/X"
cleanup() {
  umount "$DRIVE" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- scripts/run printed:"
  cat "$T/out"
  exit 1
}

# What an earlier run may have left: a mounted drive, which a run gets to only
# after its build.
mkdir -p "$DRIVE"
mount -t tmpfs -o size=1m zolanfs-test "$DRIVE" || { echo "FAIL: cannot mount a tmpfs (needs root)"; exit 1; }
echo kept > "$DRIVE/marker"

# A build folder whose cache was made for another source tree: cmake refuses it.
mkdir "$T/build"
printf 'CMAKE_HOME_DIRECTORY:INTERNAL=%s\n' "$T/elsewhere" >"$T/build/CMakeCache.txt"
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

ZOLANFS_RUN_DIR="$T/run" ZOLANFS_PORT="$PORT" BUILD_DIR="$T/build" "$SRC/scripts/run" </dev/null >"$T/out" 2>&1
rc=$?

[ "$rc" -ne 0 ] || fail "exited 0 after a failed build"
building=$(grep -nxF "run: Building (the first build takes a few minutes)…" "$T/out" | cut -d: -f1)
failed=$(grep -nF "run: the build failed; the end of its log ($T/run/build.log):" "$T/out" | cut -d: -f1)
[ -n "$building" ] || fail "no line saying it is building"
[ -n "$failed" ] && [ "$building" -lt "$failed" ] || fail "no failure line after the building line"
# After it, the log's last lines end the output, and they name the cause.
shown=$(sed -n "$((failed + 1)),\$p" "$T/out")
[ -n "$shown" ] && [ "$shown" = "$(tail -n 30 "$T/run/build.log")" ] || fail "the output does not end with the log's end"
grep -q "does not match the source" <<<"$shown" || fail "the cause is not shown"
grep -q " $DRIVE " /proc/mounts && [ "$(cat "$DRIVE/marker")" = kept ] || fail "the mounted drive was touched"
[ "$(ls -A "$T/run" | tr '\n' ' ')" = "build.log drives run.lock " ] || fail "the run folder holds: $(ls -A "$T/run")"
echo "scripts/run reports a failed build and touches nothing: passed"
