/*
 * A single pass with a depth counter and an in-string flag, without recursion, that stops at the
 * first bracket past the limit.
 */
#include "base/json_depth.h"

namespace base {

bool JsonDepthWithin(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped character cannot end the string
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // At depth 0 a further decrement would wrap the unsigned counter.
      --depth;
    }
  }
  return true;
}

}  // namespace base
