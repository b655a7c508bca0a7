// The thin layer between libfuse3's high-level API and Zofs: it converts
// arguments and attribute records, and nothing else. Handles are the nodes'
// inode numbers, kept in fuse_file_info::fh.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/gofmt.h"
#include "zofs/host.h"

namespace zofs {

namespace {

Zofs& Fs() { return *static_cast<Zofs*>(fuse_get_context()->private_data); }

uint64_t Fh(const fuse_file_info* fi) { return fi ? fi->fh : kNoHandle; }

// Requests without a path (an open file whose name is gone) go by handle.
std::string P(const char* path) { return path ? path : ""; }

Caller HostCaller() {
  fuse_context* c = fuse_get_context();
  return c ? Caller{c->uid, c->gid} : Caller{};
}

struct timespec ToTimespec(const Timespec& t) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(t.sec);
  ts.tv_nsec = static_cast<long>(t.nsec);
  return ts;
}

// Reads and writes of this size travel in one request.
constexpr int kPreferredIoSize = 1 << 20;

// How long the kernel may answer from the entries and attributes it holds.
constexpr double kKernelCacheSeconds = 10.0;

void ToStat(const Stat_t& s, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_dev = s.dev;
  st->st_ino = s.ino;
  st->st_mode = s.mode;
  st->st_nlink = s.nlink;
  st->st_uid = s.uid;
  st->st_gid = s.gid;
  st->st_rdev = s.rdev;
  st->st_size = s.size;
  st->st_atim = ToTimespec(s.atim);
  st->st_mtim = ToTimespec(s.mtim);
  st->st_ctim = ToTimespec(s.ctim);
  // The preferred I/O size: tools such as cp then copy in 1 MiB requests,
  // which the mount takes whole (Init's max_write).
  st->st_blksize = s.blksize > 0 ? s.blksize : kPreferredIoSize;
  // Linux tools take a file with no blocks for one made of holes (cp, du):
  // report the blocks its size needs.
  st->st_blocks = s.blocks > 0 ? s.blocks : (s.size + 511) / 512;
}

// The frame inside Zofs already answers failures with error numbers; this
// keeps anything thrown by the conversions here from reaching the C library.
template <class F>
int Guard(F f) {
  try {
    return f();
  } catch (...) {
    return -EIO;
  }
}

void* Init(fuse_conn_info* conn, fuse_config* cfg) {
  // Writes of up to 1 MiB in one request (the kernel's default is 128 KiB):
  // a copy into the drive costs a lock, a trace line and a system call per
  // request, so fewer, larger ones bring it close to a local copy.
  conn->max_write = kPreferredIoSize;
  // Reads as large as the kernel will send (it caps this at its own
  // read-ahead size): fewer, larger requests for a sequential reader.
  conn->max_readahead = kPreferredIoSize;
  // The kernel keeps entries and attributes for a while, long enough that
  // `ls -l` of a big folder takes each file's attributes from the listing
  // rather than asking for them one by one; what a listing finds gone or
  // changed on the service is made stale in the kernel at once (the host's
  // stale thread). An entry that a listing added is looked up afresh (no
  // negative entries are kept).
  cfg->entry_timeout = kKernelCacheSeconds;
  cfg->attr_timeout = kKernelCacheSeconds;
  cfg->negative_timeout = 0;
  // Every page of a listing carries the attributes (the listing has them at
  // hand), not only the first.
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  // Our inode numbers are what the drive shows.
  cfg->use_ino = 1;
  // A file removed while open is renamed ".fuse_hidden…" by the library until
  // its last close, so that fstat of its handles still finds it (the kernel
  // asks by path). The drive takes that rename for an unlink: the service
  // sees the delete at once, and the name lives in this mount only.
  cfg->hard_remove = 0;
  return fuse_get_context()->private_data;
}

void Destroy(void* /*private_data*/) {}

int Getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  return Guard([&] {
    Stat_t s;
    int r = Fs().Getattr(P(path), &s, Fh(fi));
    if (r == 0) ToStat(s, st);
    return r;
  });
}

int Opendir(const char* path, fuse_file_info* fi) {
  return Guard([&] {
    auto [r, fh] = Fs().Opendir(P(path));
    fi->fh = fh;
    return r;
  });
}

int Readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t off, fuse_file_info* fi,
            fuse_readdir_flags /*flags*/) {
  return Guard([&] {
    Zofs::FillFn fill = [&](const std::string& name, const Stat_t* s, int64_t ofst) {
      if (s == nullptr) return filler(buf, name.c_str(), nullptr, ofst, static_cast<fuse_fill_dir_flags>(0)) == 0;
      struct stat st;
      ToStat(*s, &st);
      return filler(buf, name.c_str(), &st, ofst, FUSE_FILL_DIR_PLUS) == 0;
    };
    return Fs().Readdir(P(path), fill, off, Fh(fi));
  });
}

int Releasedir(const char* path, fuse_file_info* fi) {
  return Guard([&] { return Fs().Releasedir(P(path), Fh(fi)); });
}

int Open(const char* path, fuse_file_info* fi) {
  return Guard([&] {
    bool keep = false;
    auto [r, fh] = Fs().Open(P(path), fi->flags, &keep);
    fi->fh = fh;
    fi->keep_cache = keep ? 1 : 0;
    return r;
  });
}

int Release(const char* path, fuse_file_info* fi) {
  return Guard([&] { return Fs().Release(P(path), Fh(fi)); });
}

int Read(const char* path, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  return Guard([&] { return Fs().Read(P(path), buf, size, off, Fh(fi)); });
}

int Mknod(const char* path, mode_t mode, dev_t dev) {
  return Guard([&] { return Fs().Mknod(P(path), mode, dev); });
}

int Write(const char* path, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  return Guard([&] { return Fs().Write(P(path), buf, size, off, Fh(fi)); });
}

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  return Guard([&] { return Fs().Truncate(P(path), size, Fh(fi)); });
}

int Fsync(const char* path, int datasync, fuse_file_info* fi) {
  return Guard([&] { return Fs().Fsync(P(path), datasync != 0, Fh(fi)); });
}

int Mkdir(const char* path, mode_t mode) {
  return Guard([&] { return Fs().Mkdir(P(path), mode); });
}

int Unlink(const char* path) {
  return Guard([&] { return Fs().Unlink(P(path)); });
}

int Rmdir(const char* path) {
  return Guard([&] { return Fs().Rmdir(P(path)); });
}

int Rename(const char* from, const char* to, unsigned int flags) {
  return Guard([&] {
    // Swapping two entries, or leaving a whiteout behind, is beyond what the
    // service can do: refused, as file systems without them refuse.
    if (flags & (RENAME_EXCHANGE | RENAME_WHITEOUT)) return -EINVAL;
    return Fs().Rename(P(from), P(to), (flags & RENAME_NOREPLACE) != 0);
  });
}

int Utimens(const char* path, const struct timespec tv[2], fuse_file_info* /*fi*/) {
  return Guard([&] {
    if (tv == nullptr) return Fs().Utimens(P(path), nullptr);
    std::vector<Timespec> times;
    for (int i = 0; i < 2; ++i) {
      if (tv[i].tv_nsec == UTIME_NOW) times.push_back(Now());
      else if (tv[i].tv_nsec == UTIME_OMIT) times.push_back(Timespec{0, kOmitNsec});
      else times.push_back(Timespec{tv[i].tv_sec, tv[i].tv_nsec});
    }
    return Fs().Utimens(P(path), &times);
  });
}

int Setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  return Guard([&] { return Fs().Setxattr(P(path), name, std::string(value, size), flags); });
}

// The drive's one extended attribute (Zofs::Setxattr says which).
int Getxattr(const char* path, const char* name, char* value, size_t size) {
  // ls -l asks every file for its security label and access lists: answered
  // here, without the drive's lock.
  if (std::strcmp(name, "user.zolanfs.offline") != 0) return -EOPNOTSUPP;
  return Guard([&] {
    std::string v;
    const int r = Fs().Getxattr(P(path), name, &v);
    if (r != 0) return r;
    if (size == 0) return static_cast<int>(v.size());  // the caller asks how much room
    if (size < v.size()) return -ERANGE;
    std::memcpy(value, v.data(), v.size());
    return static_cast<int>(v.size());
  });
}
int Listxattr(const char* /*path*/, char* /*list*/, size_t /*size*/) { return -EOPNOTSUPP; }
int Removexattr(const char* /*path*/, const char* /*name*/) { return -EOPNOTSUPP; }

int Chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  return Guard([&] { return Fs().Chmod(P(path), mode, Fh(fi)); });
}

int Chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  return Guard([&] {
    return Fs().Chown(P(path), uid == static_cast<uid_t>(-1) ? kKeepOwner : uid,
                      gid == static_cast<gid_t>(-1) ? kKeepOwner : gid, Fh(fi));
  });
}

// The service keeps files and folders only: links are refused the way file
// systems without them refuse, which git, rsync and tar take in their stride
// ("Function not implemented" stops them).
int Symlink(const char* /*target*/, const char* /*path*/) { return -EPERM; }
int Link(const char* /*from*/, const char* /*to*/) { return -EPERM; }

int Statfs(const char* path, struct statvfs* st) {
  return Guard([&] {
    Statfs_t s;
    int r = Fs().Statfs(P(path), &s);
    std::memset(st, 0, sizeof *st);
    st->f_bsize = s.bsize;
    st->f_frsize = s.frsize;
    st->f_blocks = s.blocks;
    st->f_bfree = s.bfree;
    st->f_bavail = s.bavail;
    st->f_files = s.files;
    st->f_ffree = s.ffree;
    st->f_favail = s.favail;
    st->f_fsid = s.fsid;
    st->f_flag = s.flag;
    st->f_namemax = s.namemax;
    return r;
  });
}

// Operations left out are answered -ENOSYS by the library, with no lock and no
// trace line; the kernel then takes access, flush and fsyncdir as done
// and makes files with mknod and open (no create). readlink has nothing to
// read: there are no links.
fuse_operations MakeOperations() {
  fuse_operations ops{};
  ops.init = Init;
  ops.destroy = Destroy;
  ops.getattr = Getattr;
  ops.opendir = Opendir;
  ops.readdir = Readdir;
  ops.releasedir = Releasedir;
  ops.open = Open;
  ops.release = Release;
  ops.read = Read;
  ops.mknod = Mknod;
  ops.write = Write;
  ops.truncate = Truncate;
  ops.fsync = Fsync;
  ops.mkdir = Mkdir;
  ops.unlink = Unlink;
  ops.rmdir = Rmdir;
  ops.rename = Rename;
  ops.utimens = Utimens;
  ops.setxattr = Setxattr;
  ops.getxattr = Getxattr;
  ops.listxattr = Listxattr;
  ops.removexattr = Removexattr;
  ops.chmod = Chmod;
  ops.chown = Chown;
  ops.symlink = Symlink;
  ops.link = Link;
  ops.statfs = Statfs;
  return ops;
}

const fuse_operations kOperations = MakeOperations();

}  // namespace

struct FuseHost::Impl {
  fuse* f = nullptr;
  Zofs* fs = nullptr;

  // Paths the file system found stale, told to the kernel by a thread of
  // their own: the kernel may wait on a lock it holds for the very request
  // (a listing) that found them. `mu` is a leaf lock, taken under Zofs::mu.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> stale;
  bool done = false;
  std::thread teller;

  void Tell() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return done || !stale.empty(); });
      if (done) return;
      std::string path = std::move(stale.front());
      stale.pop_front();
      lock.unlock();
      // -ENOENT: the kernel holds nothing of it.
      (void)fuse_invalidate_path(f, path.c_str());
      lock.lock();
    }
  }
  void Note(const std::string& path) {
    {
      std::lock_guard<std::mutex> lock(mu);
      stale.push_back(path);
    }
    cv.notify_one();
  }
  void StopTelling() {
    fs->SetStaleHook(nullptr);
    {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
    }
    cv.notify_one();
    if (teller.joinable()) teller.join();
  }
};

FuseHost::FuseHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FuseHost::~FuseHost() {
  impl_->StopTelling();
  // Closes the device and unmounts the folder unless the connection already
  // ended (an unmount or abort from outside): the library looks first.
  fuse_unmount(impl_->f);
  fuse_destroy(impl_->f);
}

base::Result<std::unique_ptr<FuseHost>> FuseHost::Mount(Zofs& fs, const std::string& folder) {
  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  for (const char* a : {"zolanfs", "-o", "fsname=zolanfs,subtype=zolanfs"}) fuse_opt_add_arg(&args, a);
  fuse* f = fuse_new(&args, &kOperations, sizeof kOperations, &fs);
  fuse_opt_free_args(&args);
  if (f == nullptr) return base::Error("fuse_new refused the options");
  if (fuse_mount(f, folder.c_str()) != 0) {
    fuse_destroy(f);
    return base::Error(base::Sprintf("mount on %s refused", folder));
  }
  SetCallerSource(&HostCaller);
  auto impl = std::make_unique<Impl>();
  impl->f = f;
  impl->fs = &fs;
  Impl* host = impl.get();
  impl->teller = std::thread([host] { host->Tell(); });
  fs.SetStaleHook([host](const std::string& path) { host->Note(path); });
  return std::unique_ptr<FuseHost>(new FuseHost(std::move(impl)));
}

bool FuseHost::Loop() {
  fuse_loop_config config{};
  config.clone_fd = 0;
  config.max_idle_threads = 10;
  return fuse_loop_mt(impl_->f, &config) == 0;
}

void FuseHost::Stop() {
  // Only the flag: the device stays open while loop threads may still read
  // from it (closing it would let its number be reused under them).
  fuse_exit(impl_->f);
}

base::Status FuseUsable() {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::Error(base::Sprintf("cannot open /dev/fuse: %s", std::strerror(errno)));
  ::close(fd);
  return base::Ok();
}

}  // namespace zofs
