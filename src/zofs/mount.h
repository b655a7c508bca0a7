// Mounting the drive. `Mount` blocks while the drive is mounted and is always
// run on a thread of its caller's; `Unmout` ends the latest mount from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zofs {

// Mount status values written by Mount.
enum MountStatus : int {
  kMountOk = 0,           // mounted and running, or ended normally after an unmount
  kMountNoFuse = 1,       // the FUSE library or /dev/fuse is not usable
  kMountRefused = 2,      // the mount was refused, or ended with any other failure
};

// The folder a drive letter mounts on: <drives folder>/X for "X:".
std::string DriveFolder(const std::string& mountpoint);

// Mounts a fresh file system on the folder of drive `mountpoint` ("X:"),
// making the folder first (an empty one may be there) and removing it after
// the unmount. Blocks until
// the drive is unmounted or the mount fails; writes `status`.
void Mount(std::atomic<int>& status, const std::string& mountpoint);

// Unmounts (the name's spelling is the one callers know) the latest mount and
// waits until its Mount call is ending; does nothing before any mount or when
// it is already unmounted.
void Unmout();

// Whether a drive of this process is mounted now (or its mount is starting).
bool IsMounted();

// A file of the write-cache folder that neither an upload nor the journal of
// local copies knows (an older version's, or one whose record was lost): kept
// where it is and named on the page, never deleted unasked. As found by the
// latest mount's start.
struct RecoveredFile {
  std::string file;  // its full path
  int64_t size = 0;
  int64_t mtime = 0;  // seconds since 1970
};
std::vector<RecoveredFile> RecoveredFiles();

// The user discarded the failed upload of `path`: the mounted drive (if any)
// stops showing what was discarded.
void ForgetDiscarded(const std::string& path);

// Files of the mounted drive open and written since they were last handed
// to the upload queue (0 when no drive is mounted): the page asks before an
// unmount while there are any.
int OpenForWriting();

// Releases what a run that was killed left in the drives folder: mounts of
// this file system there (lazy unmount through fusermount3, so nothing waits
// on a dead mount) and then their empty folders. For the start of a run, when
// no drive of its own is mounted yet.
void ReleaseStaleMounts();

}  // namespace zofs
