// A point in time as the stored records carry it: seconds since 1970 in UTC and
// nanoseconds, with year 1 as the "no time" value (the zero a decoder leaves).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace model {

struct Time {
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t sec = kZeroSec;
  int64_t nsec = 0;  // 0 .. 999999999

  bool IsZero() const { return sec == kZeroSec && nsec == 0; }
  bool operator==(const Time&) const = default;
};

// `t` held within the years the written form has room for, 0000 to 9999.
Time Writable(const Time& t);

// RFC 3339 in UTC with the fraction's trailing zeros dropped:
// 2023-05-09T06:43:33.5Z, 2023-05-09T06:43:33Z, 0001-01-01T00:00:00Z. Times
// outside years 0000-9999 are written as Writable gives them.
std::string FormatRfc3339Nano(const Time& t);
// Accepts a fraction of up to nine digits and a "Z" or "+hh:mm"/"-hh:mm" offset.
// A time that the offset moves outside years 0000-9999 is held at the edge.
base::Result<Time> ParseRfc3339(std::string_view text);

// Now, in milliseconds since 1970 (UTC).
int64_t UnixMillis();

}  // namespace model
