/*
 * Supplies what the operation frame needs to write a trace line: the caller's ids, the default
 * log, and arguments as text.
 */
#include "zofs/trace.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/paths.h"

namespace zofs {

namespace {
std::atomic<Caller (*)()> caller_source{nullptr};
}  // namespace

void SetCallerSource(Caller (*source)()) { caller_source.store(source); }

Caller CurrentCaller() {
  // Loaded once, so the null test and the call see the same pointer even if SetCallerSource runs
  // in between.
  auto source = caller_source.load();
  return source ? source() : Caller{};
}

base::Logger& FsLog() {
  // Opened once and kept for the process; a folder that is missing loses the
  // lines. Buffered: every operation writes a trace line.
  static base::Logger* log = new base::Logger(platform::LogDir() + "zofs.log", base::Layout::kPattern,
                                              base::Level::kDebug, base::Flushing::kBuffered);
  return *log;
}

std::string TraceValue(std::string_view s) { return base::GoQuote(s); }
// Without this overload a string literal would convert to bool and print as true.
std::string TraceValue(const char* s) { return base::GoQuote(s); }
std::string TraceValue(const std::string& s) { return base::GoQuote(s); }
std::string TraceValue(bool b) { return b ? "true" : "false"; }
std::string TraceValue(const Timespec& t) { return fmt::format("zofs.Timespec{{Sec:{}, Nsec:{}}}", t.sec, t.nsec); }
std::string TraceValue(const std::vector<Timespec>* t) {
  // A null list and an empty one stay distinct: the latter gives "[]zofs.Timespec{}".
  if (t == nullptr) return "[]zofs.Timespec(nil)";
  std::string out = "[]zofs.Timespec{";
  for (size_t i = 0; i < t->size(); ++i) out += (i ? ", " : "") + TraceValue((*t)[i]);
  return out + "}";
}
std::string TraceValue(const Opaque& o) { return fmt::format("({})", o.p); }

std::string TracePrefix() {
  Caller c = CurrentCaller();
  return base::Sprintf("[uid=%v,gid=%v]: ", c.uid, c.gid);
}

std::string QualifiedName(const char* op) { return std::string("zofs.(*Zofs).") + op; }

// The number is passed positive, since RunGuarded negates it: OpError(ENAMETOOLONG) is answered as
// -ENAMETOOLONG, and the strerror text follows "!PANIC:" in the trace.
OpError::OpError(int err) : std::runtime_error(std::strerror(err)), err_(err) {}

}  // namespace zofs
