// The operation frame: every operation of the drive runs its body under the
// one lock (a name change under the namespace lock as well), turns any
// failure into an error number (the process never dies from one), and writes
// a debug line to zofs.log once the lock is released:
//
//   [uid=0,gid=0]: zofs.(*Zofs).Read("/a.txt", 4096, 0, 1, 0x2) = 4096
//
// Arguments are rendered as source literals: text quoted, signed integers in
// decimal, unsigned ones in hexadecimal with "0x".
#pragma once

#include <cerrno>
#include <concepts>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/gofmt.h"
#include "zofs/zofs.h"

namespace zofs {

// One trace argument in source-literal form.
std::string TraceValue(std::string_view s);
std::string TraceValue(const char* s);
std::string TraceValue(const std::string& s);
std::string TraceValue(bool b);
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::string TraceValue(T v) {
  if constexpr (std::is_signed_v<T>) return fmt::format("{}", v);
  else return fmt::format("0x{:x}", v);
}
std::string TraceValue(const Timespec& t);
std::string TraceValue(const std::vector<Timespec>* t);

// The values joined with ", "; no values give the empty text.
template <class... A>
std::string traceJoin(const A&... values) {
  std::string out;
  ((out += (out.empty() ? "" : ", ") + TraceValue(values)), ...);
  return out;
}
// A marker for arguments that have no literal form (the fill callback).
struct Opaque {
  const void* p;
};
std::string TraceValue(const Opaque& o);

// The prefix "[uid=%v,gid=%v]: " of the current request.
std::string TracePrefix();
// "zofs.(*Zofs).<op>"
std::string QualifiedName(const char* op);

template <class R>
R ErrorResult(int err) {
  if constexpr (std::is_same_v<R, int>) return err;
  else return R{err, kNoHandle};
}
inline std::string ResultText(int r) { return TraceValue(r); }
inline std::string ResultText(const std::pair<int, uint64_t>& r) { return traceJoin(r.first, r.second); }

// Runs `body` under the lock and answers its result, or the error number of
// the failure it raised. `failure` gets the failure's text.
template <class R, class Body>
R RunGuarded(base::Mutex& mu, Body& body, std::string* failure) EXCLUDES(mu) {
  base::MutexLock lock(&mu);
  try {
    return body();
  } catch (const OpError& e) {
    *failure = e.what();
    return ErrorResult<R>(-e.err());
  } catch (const std::exception& e) {
    *failure = e.what();
    return ErrorResult<R>(-EIO);
  } catch (...) {
    *failure = "unknown failure";
    return ErrorResult<R>(-EIO);
  }
}

template <class R, class Body>
R Zofs::frame(const char* op, const std::string& args, Body body) {
  std::string prefix = TracePrefix();
  std::string failure;
  R result = RunGuarded<R>(mu, body, &failure);
  std::string_view name(op);
  if (name != "Opendir" && name != "Releasedir") {
    std::string text = failure.empty() ? ResultText(result) : "!PANIC:" + failure;
    const char* layout = std::is_same_v<R, int> ? "%v%v(%v) = %v" : "%v%v(%v) = (%v)";
    log_.Debug(base::Sprintf(layout, prefix, QualifiedName(op), args, text));
  }
  return result;
}

// A name change takes the namespace lock before the frame's, and holds it
// until its trace line is written.
template <class R, class Body>
R Zofs::namingFrame(const char* op, const std::string& args, Body body) {
  base::MutexLock names(&nsmu);
  return frame<R>(op, args, std::move(body));
}

// The lock and the failure guard without a trace line (Getattr).
template <class R, class Body>
R Zofs::untraced(Body body) {
  std::string failure;
  return RunGuarded<R>(mu, body, &failure);
}

}  // namespace zofs
