// The FUSE host: serves a Zofs on a folder through libfuse3's high-level API
// (fuse_host.cpp, the one file that includes <fuse.h>).
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "zofs/zofs.h"

namespace zofs {

class FuseHost {
 public:
  // Mounts `fs` on `folder`; "refused" errors carry the library's reason.
  static base::Result<std::unique_ptr<FuseHost>> Mount(Zofs& fs, const std::string& folder);
  ~FuseHost();  // unmounts if still mounted and releases the session; call after Loop returned
  FuseHost(const FuseHost&) = delete;
  FuseHost& operator=(const FuseHost&) = delete;

  // Serves requests on several threads until the drive is unmounted; true
  // when it ended without a failure.
  bool Loop();
  // Tells Loop to stop, from another thread. Its threads return once they
  // are out of the kernel: at their next request, or when the connection
  // ends (an unmount of an unused mount, or an abort). Before ~FuseHost.
  void Stop();

 private:
  struct Impl;
  explicit FuseHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether the kernel's FUSE device can be used; the Linux cause when not.
base::Status FuseUsable();

}  // namespace zofs
