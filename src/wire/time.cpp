/*
 * Converts between RFC 3339 text and a count of seconds and nanoseconds since 1970, in UTC. Both
 * directions go through a day number: parsing turns the date into days and adds the clock time,
 * and formatting splits the seconds back into days and a remainder. Both also pass through
 * Writable, so a time outside years 0000 to 9999 is moved to the nearest edge. The millisecond
 * clock stands apart from the rest.
 */
#include "wire/time.h"

#include <chrono>

#include <fmt/format.h>

#include <cctype>

namespace model {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (H. Hinnant's civil calendar algorithms).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so January and February count to the year before and a leap day
  // comes last in its year.
  y -= m <= 2;
  // Subtracting 399 first makes the truncating division round down: year -1 gives era -1 and yoe
  // 399, never a negative yoe.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days come out before the division by 365; otherwise the era's last day, 146096, would
  // land in year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Rounds down where C++ division rounds towards zero: second -1 belongs to day -1 at 23:59:59, not
// to day 0 with a negative clock time.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool Digits(std::string_view s, size_t at, size_t n, int64_t* out) {
  if (at + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Time Writable(const Time& t) {
  static const Time kFirst{DaysFromCivil(0, 1, 1) * 86400, 0};
  static const Time kLast{DaysFromCivil(10000, 1, 1) * 86400 - 1, 999999999};
  if (t.sec < kFirst.sec) return kFirst;
  if (t.sec > kLast.sec) return kLast;
  return t;
}

std::string FormatRfc3339Nano(const Time& when) {
  const Time t = Writable(when);
  int64_t days = FloorDiv(t.sec, 86400);
  int64_t rem = t.sec - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600, (rem % 3600) / 60,
                                rem % 60);
  if (t.nsec > 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000", then "005".
    std::string frac = fmt::format("{:09}", t.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

base::Result<Time> ParseRfc3339(std::string_view s) {
  auto bad = [&] { return base::Error("parsing time \"" + std::string(s) + "\": not RFC 3339"); };
  int64_t y, mo, d, h, mi, se;
  // The length test must come before the direct indexing that follows it; 20 is the shortest form,
  // with "Z" and no fraction.
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &h) || s[13] != ':' ||
      !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &se))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t at = 19;
  int64_t nsec = 0;
  if (at < s.size() && s[at] == '.') {
    size_t start = ++at;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
    size_t n = at - start;
    if (n == 0 || n > 9) return bad();
    Digits(s, start, n, &nsec);
    // Scales the fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight times,
    // giving 500000000.
    for (size_t k = n; k < 9; ++k) nsec *= 10;
  }
  int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
    offset = 0;
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
    int64_t oh, om;
    if (!Digits(s, at + 1, 2, &oh) || !Digits(s, at + 4, 2, &om)) return bad();
    // The offset is later subtracted: 08:00 at "+08:00" loses 28800 seconds and becomes 00:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  Time t;
  t.sec = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se -
          offset;
  t.nsec = nsec;
  // An offset can carry year 0000 or 9999 across the edge of what the
  // four-digit form writes; held at the edge, the time reads back as written.
  return Writable(t);
}

int64_t UnixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace model
