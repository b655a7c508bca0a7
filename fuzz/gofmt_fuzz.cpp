// The Go-style formatter with any format text against arguments of each kind
// it renders: no format may overflow or ask for memory out of proportion.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "base/gofmt.h"
#include "common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view format(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> list{"a", "\xff\xfe"};
  static const std::map<std::string, int64_t> map{{"k", -1}};
  const std::string out = base::Sprintf(format, std::string("text\n\xe4\xb8\xad"), int64_t{-9223372036854775807 - 1},
                                        2.5e300, true, list, map, base::Error("e"), uint64_t{18446744073709551615u});
  // Each verb adds at most its padding or precision to a bounded rendering of
  // its argument; the arguments left over are listed once.
  fuzz::Check(out.size() <= size * (base::kMaxFormatCount + 1000) + 1000, "output grows with the format only");
  return 0;
}
