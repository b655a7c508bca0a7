// Lock annotations checked by clang's -Wthread-safety, and a mutex that carries them
// (libstdc++'s std::mutex is not annotated).
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ZO_TSA(x) __attribute__((x))
#else
#define ZO_TSA(x)
#endif

#define CAPABILITY(x) ZO_TSA(capability(x))
#define SCOPED_CAPABILITY ZO_TSA(scoped_lockable)
#define GUARDED_BY(x) ZO_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ZO_TSA(pt_guarded_by(x))
#define REQUIRES(...) ZO_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZO_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ZO_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZO_TSA(release_capability(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZO_TSA(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) ZO_TSA(acquired_before(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZO_TSA(assert_capability(x))
#define TRY_ACQUIRE(...) ZO_TSA(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ZO_TSA(no_thread_safety_analysis)

namespace base {

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Takes the lock only if it is free at once.
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For condition variables; the caller holds the lock.
  std::mutex& native() { return mu_; }
  // Tells the checker that the caller holds this lock (where it was taken out
  // of its sight, as in a callback run under it). Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* mu_;
};

}  // namespace base
