// Drive letters and the mount task. A letter "X:" stands for the folder
// <drives folder>/X (zofs::DriveFolder); the letter is free while that folder
// does not exist, and a mount makes the folder and its unmount removes it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conf/web_cnf.h"

namespace tools {

// The free letters among D: to Z:, in alphabetical order; empty when none is free.
std::vector<std::string> GetLogicalDrives();

// True when `mountpoint` names one of the letters D: to Z: and its folder does
// not exist, or is an empty folder that is no mount point (left by a run that
// was stopped). False for "", for any other text (it would name a folder outside
// the drives folder), and when the folder's status cannot be read for any
// reason other than its absence (a folder we may not search counts as taken).
bool CheckLogicalDrive(const std::string& mountpoint);

// Starts zofs::Mount on `mountpoint` on a thread of its own with a fresh status
// that nothing reads, and returns at once.
void Mount(const std::string& mountpoint);

// The same, with a status the caller reads while the mount runs; `ended` (if
// any) is called with the final status when the mount's run ends.
void MountWithStatus(const std::string& mountpoint, std::shared_ptr<std::atomic<int>> status,
                     std::function<void(int)> ended = {});
// Mounts for the configuration record, which says the drive is mounted on
// `mountpoint`: when the mount fails (at once or later) the record says it is
// not, and is saved. The record outlives the mount.
void MountRecorded(conf::WebCnf& record, const std::string& mountpoint, std::shared_ptr<std::atomic<int>> status);

// Unmounts the drive and joins every mount thread started here (tests; the
// program itself never stops its mounts this way).
void StopMounts();

}  // namespace tools
