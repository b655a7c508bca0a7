/*
 * Turns the raw fields of a service listing into values a node can hold, without shared state or
 * I/O. ListedAttr builds the record, passing the time through ParseCreateTime and the size through
 * ListedSize, while ListedMode gives the matching mode. Names are joined into paths unchecked
 * here, so callers run BadListedName first.
 */
#include "zofs/listed.h"

#include <algorithm>
#include <ctime>

namespace zofs {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day last: 1970-01-01 becomes year 1969, era
  // 4, yoe 369, doy 306, doe 135080, and the result is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// The kernel takes no "/" or NUL within a name and at most 255 bytes; ".", ".."
// and the empty name already mean something.
const char* BadListedName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return "a reserved name";
  if (name.size() > kMaxNameLen) return "longer than 255 bytes";
  // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
  if (name.find_first_of(std::string("/\0", 2)) != std::string::npos) return "holds / or NUL";
  return nullptr;
}

int64_t ListedSize(int64_t size) { return std::clamp<int64_t>(size, 0, kMaxListedSize); }

Timespec ParseCreateTime(const std::string& text) {
  constexpr int64_t kUtc8 = 8 * 3600;
  auto num = [&](size_t at, size_t n) {
    int64_t v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  bool digits = text.size() == 14;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    int64_t y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(8, 2), mi = num(10, 2), s = num(12, 2);
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked first, since it indexes kDays; the bool adds a day in a leap February.
    if (mo >= 1 && mo <= 12 && d >= 1 && d <= kDays[mo - 1] + (mo == 2 && IsLeap(y)) && h < 24 && mi < 60 &&
        s < 60) {
      // Year 0000 in UTC+8 can fall before the first instant a record writes.
      model::Time t = model::Writable({DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - kUtc8, 0});
      return Timespec{t.sec, t.nsec};
    }
  }
  return Timespec{model::Time::kZeroSec - kUtc8, 0};
}

std::string FormatCreateTime(Timespec t) {
  // Shifting the instant by 8 hours makes gmtime_r's UTC fields read as UTC+8, whatever the
  // machine's time zone.
  const std::time_t at = static_cast<std::time_t>(t.sec + 8 * 3600);
  std::tm tm{};
  char text[32];
  if (::gmtime_r(&at, &tm) == nullptr || tm.tm_year + 1900 < 1 || tm.tm_year + 1900 > 9999 ||
      std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm) != 14)
    return "";
  return text;
}

std::shared_ptr<zoapi::BzAttr> ListedAttr(const std::string& folder_path, const model::File& f) {
  auto attr = std::make_shared<zoapi::BzAttr>();
  attr->FileId = f.Id;
  attr->Fid = f.Fid;
  attr->FileName = f.Name;
  attr->Path = folder_path + "/" + f.Name;
  // Any type but 1 counts as a folder, as in ListedMode; the two must agree.
  attr->IsDir = f.Type != 1;
  Timespec t = ParseCreateTime(f.CreateTime);
  attr->CreateTime = model::Time{t.sec, t.nsec};
  attr->Size = ListedSize(f.Size);
  attr->ThumbUrl = f.ThumbUrl;
  attr->FileType = f.FileType;
  return attr;
}

uint32_t ListedMode(const model::File& f) { return f.Type == 1 ? (kModeFile | 0600) : (kModeDir | 0700); }

}  // namespace zofs
