#!/usr/bin/env bash
# How scripts/run ends: a run whose terminal closes (SIGHUP) stops zolanfs and
# the emulator and leaves nothing mounted, and the next run starts; a run
# whose script was killed is stopped by `scripts/run --stop`, which says what
# it stopped, and says so when nothing ran. The programs are the test build's
# (a stand-in cmake skips the demo's own Release build, too slow for a test).
# Run by CTest with the source and build folders.
set -uo pipefail
SRC=$1
BUILD=$2
T=$(mktemp -d)
RUN="$T/run"
SCRIPT_PID=""
cleanup() {
  local f p mp
  for f in zolanfs.pid emulator.pid run.pid; do
    p=$(cat "$RUN/$f" 2>/dev/null) && kill -9 "$p" 2>/dev/null
  done
  [ -z "$SCRIPT_PID" ] || kill -9 "$SCRIPT_PID" 2>/dev/null
  while read -r _ mp _; do
    case "$mp" in "$RUN"/*) fusermount3 -u -z "$mp" 2>/dev/null ;; esac
  done </proc/mounts
  rm -rf "$T"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$T"/out*; do echo "--- $f:"; cat "$f"; done
  exit 1
}

mkdir -p "$T/bin" "$T/build/src/shell" "$T/build/emulator"
printf '#!/bin/sh\nexit 0\n' >"$T/bin/cmake"
printf '#!/bin/sh\nexit 0\n' >"$T/bin/xdg-open"
chmod +x "$T/bin/cmake" "$T/bin/xdg-open"
ln -s "$BUILD/src/shell/zolanfs" "$T/build/src/shell/zolanfs"
ln -s "$BUILD/emulator/zolan-emulator" "$T/build/emulator/zolan-emulator"
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export ZOLANFS_RUN_DIR="$RUN" ZOLANFS_PORT="$PORT" BUILD_DIR="$T/build" PATH="$T/bin:$PATH"

# Starts scripts/run in the background (its own session, as in a terminal of
# its own) and waits for its summary.
start_run() {
  setsid "$SRC/scripts/run" </dev/null >"$1" 2>&1 &
  SCRIPT_PID=$!
  for _ in $(seq 1200); do
    grep -q "Drive X:" "$1" && break
    kill -0 "$SCRIPT_PID" 2>/dev/null || fail "scripts/run ended before its drive was mounted"
    sleep 0.1
  done
  grep -q "Drive X:" "$1" || fail "no drive within 120 s"
  ZO=$(cat "$RUN/zolanfs.pid") && EMU=$(cat "$RUN/emulator.pid") || fail "no pid files in the run folder"
  kill -0 "$ZO" && kill -0 "$EMU" || fail "the pid files do not name the running programs"
}
ended_within() {  # pid, tenths of a second
  for _ in $(seq "$2"); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}
nothing_left() {
  ! grep -q " $RUN/drives/" /proc/mounts || fail "$1: a drive is still mounted"
  ended_within "$ZO" 100 || fail "$1: zolanfs still runs"
  ended_within "$EMU" 100 || fail "$1: the emulator still runs"
  [ ! -e "$RUN/zolanfs.pid" ] && [ ! -e "$RUN/emulator.pid" ] || fail "$1: pid files are left"
}

# The terminal closes.
start_run "$T/out1"
kill -HUP "$SCRIPT_PID"
ended_within "$SCRIPT_PID" 600 || fail "scripts/run did not end after SIGHUP"
nothing_left "after SIGHUP"

# The next run starts; its script is then killed, leaving its programs.
start_run "$T/out2"
kill -9 "$SCRIPT_PID"
ended_within "$SCRIPT_PID" 100 || fail "the script did not die"
SCRIPT_PID=""
kill -0 "$ZO" || fail "zolanfs did not outlive its script"
"$SRC/scripts/run" --stop >"$T/out3" 2>&1 || fail "--stop exited $?"
grep -qxF "run: stopped zolanfs (pid $ZO)" "$T/out3" || fail "--stop did not say it stopped zolanfs"
grep -qxF "run: stopped the emulator (pid $EMU)" "$T/out3" || fail "--stop did not say it stopped the emulator"
nothing_left "after --stop"

"$SRC/scripts/run" --stop >"$T/out4" 2>&1 || fail "a second --stop exited $?"
[ "$(cat "$T/out4")" = "run: nothing was running from $RUN" ] || fail "a second --stop said: $(cat "$T/out4")"
echo "scripts/run stops on SIGHUP and with --stop: passed"
