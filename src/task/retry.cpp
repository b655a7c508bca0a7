#include "task/retry.h"

#include <algorithm>

#include "base/gofmt.h"
#include "wire/model.h"

namespace task {

using base::ErrorKind;

namespace {

// Service codes that say the request itself is wrong (a refused name among
// them): the same request is refused again, however long it waits.
bool DefiniteRefusal(const std::string& code) {
  return code == model::kCodeBadParams || code == model::kCodeBadPhone || code == model::kCodeDecryptFailed;
}

// HTTP statuses that say the same: a client error other than a time limit or
// "too many requests" (the service asks to come back later).
bool DefiniteStatus(int status) { return status >= 400 && status < 500 && status != 408 && status != 429; }

}  // namespace

bool RetriesByItself(const base::Error& e) {
  switch (e.kind()) {
    case ErrorKind::kUnreachable:  // normally the drive goes offline and the task waits for it
    case ErrorKind::kTransport:
    case ErrorKind::kTimedOut:
    case ErrorKind::kBadReply:     // a garbled answer: a proxy's page, a service in trouble
    case ErrorKind::kNoSpace:
      return true;
    case ErrorKind::kHttpStatus:
      return !DefiniteStatus(e.status());
    case ErrorKind::kRefused:
      return !DefiniteRefusal(e.code());
    case ErrorKind::kLocalIo:       // the snapshot or its document cannot be read
    case ErrorKind::kRefusedToken:  // a sign-in is needed, not a wait
    case ErrorKind::kNotFound:      // the uploaded file is gone from where it was put
    case ErrorKind::kCancelled:
    case ErrorKind::kOther:         // a task that does not fit its file
      return false;
  }
  return false;
}

int64_t RetryDelay(int64_t step) {
  int64_t wait = kFirstRetrySeconds;
  for (int64_t i = 0; i < step && wait < kLongestRetrySeconds; ++i) wait *= 2;
  return std::min(wait, kLongestRetrySeconds);
}

std::string Reason(const base::Error& e) {
  using base::Sprintf;
  switch (e.kind()) {
    case ErrorKind::kUnreachable: return "Network error (the service could not be reached)";
    case ErrorKind::kTransport: return "Network error (the connection broke off)";
    case ErrorKind::kTimedOut: return "Time limit reached (the service took too long to answer)";
    case ErrorKind::kBadReply: return "Service error (an answer that could not be read)";
    case ErrorKind::kNoSpace: return "This computer's disk is full";
    case ErrorKind::kHttpStatus:
      if (e.status() == 413) return "The file is too big for the service";
      return Sprintf(DefiniteStatus(e.status()) ? "The service refused it (HTTP %d)" : "Service error (HTTP %d)",
                     int64_t{e.status()});
    case ErrorKind::kRefused: {
      const std::string said = model::RspMsg(e.code());
      const std::string code = said.empty() ? Sprintf("code %s", e.code()) : Sprintf("code %s: %s", e.code(), said);
      return DefiniteRefusal(e.code()) ? Sprintf("The service refused it (%s)", code)
                                       : Sprintf("Service error (%s)", code);
    }
    case ErrorKind::kLocalIo: return "The copy on this computer could not be read";
    case ErrorKind::kRefusedToken: return "The session ended; sign in again";
    case ErrorKind::kNotFound: return "The uploaded file was not found on the service";
    case ErrorKind::kCancelled: return "Cancelled";
    case ErrorKind::kOther: break;
  }
  return "The upload could not be made";
}

bool LocalCopyReadable(const base::Error& e) { return e.kind() != ErrorKind::kLocalIo; }

}  // namespace task
