#include "base/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

std::string Nested(size_t depth, char open, char close, const std::string& inner = "") {
  return std::string(depth, open) + inner + std::string(depth, close);
}

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    size_t limit;
    bool within;
  } cases[] = {
      {"", 0, true},
      {"12", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      {"[[],[],[]]", 2, true},  // siblings do not add up
      {R"(["[[[[", "\"[[[["])", 1, true},
      {R"({"k\\":[[]]})", 2, false},  // an escaped backslash ends before the quote
      {"]]]][[", 2, true},            // stray closers do not lend depth
      {Nested(kMaxJsonDepth, '[', ']'), kMaxJsonDepth, true},
      {Nested(kMaxJsonDepth + 1, '[', ']'), kMaxJsonDepth, false},
      {Nested(1000, '[', ']'), kMaxJsonDepth, false},
      {Nested(1000, '[', ']').substr(0, 1000), kMaxJsonDepth, false},  // unclosed counts as well
  };
  for (const auto& c : cases) EXPECT_EQ(JsonDepthWithin(c.text, c.limit), c.within) << c.text.substr(0, 40);
}

}  // namespace
}  // namespace base
