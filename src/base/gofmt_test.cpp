/*
 * Pins the exact text Sprintf yields for each supported verb, for nested records and for formats
 * that do not match their arguments, then checks that huge counts are held. Inner and Outer are
 * sample records whose kFields drive the rendering.
 */
#include "base/gofmt.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>
#include <vector>

namespace base {
namespace {

struct Inner {
  std::string Name;
  int64_t Size = 0;
  static constexpr auto kFields =
      std::make_tuple(Field{"Name", &Inner::Name}, Field{"Size", &Inner::Size});
  // Shows up only under %#v; %v and %+v leave the type name out.
  static constexpr const char* kTypeName = "model.Inner";
};

struct Outer {
  std::string Id;
  std::vector<std::string> Tags;
  Inner In;
  bool Dir = false;
  static constexpr auto kFields = std::make_tuple(Field{"Id", &Outer::Id}, Field{"Tags", &Outer::Tags},
                                                  Field{"In", &Outer::In}, Field{"Dir", &Outer::Dir});
  static constexpr const char* kTypeName = "model.Outer";
};

// Two of the %f cases hang on exact rounding: 2.5 without decimals is a tie and goes to the even
// 2, while -0.05 becomes -0.1 because its nearest double lies slightly further from zero.
TEST(GoFormat, Verbs) {
  Outer o{"42", {"a", "b"}, {"x \"y\"", 7}, true};
  std::vector<int64_t> nums{1, 2, 3};
  // Inserted out of order on purpose of the check: std::map iterates by key, so a prints before b.
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s|%v|%d", std::string("text"), 12, int64_t{-5}), "text|12|-5"},
      {Sprintf("%v", nums), "[1 2 3]"},
      {Sprintf("%v", m), "map[a:1 b:2]"},
      {Sprintf("%v", o), "{42 [a b] {x \"y\" 7} true}"},
      {Sprintf("%+v", o), "{Id:42 Tags:[a b] In:{Name:x \"y\" Size:7} Dir:true}"},
      {Sprintf("%#v", o),
       "model.Outer{Id:\"42\", Tags:[]string{\"a\", \"b\"}, In:model.Inner{Name:\"x \\\"y\\\"\", Size:7}, "
       "Dir:true}"},
      {Sprintf("<<%.2f>> <<%0.2f>>", 1.5, 0.004), "<<1.50>> <<0.00>>"},
      {Sprintf("%f %.1f %.0f", 2.0 / 3, -0.05, 2.5), "0.666667 -0.1 2"},
      {Sprintf("%6s|%-4s|%3d", std::string("ab"), std::string("c"), 5), "    ab|c   |  5"},
      {Sprintf("%6s", std::string("中文")), "    中文"},
      {Sprintf("%x %x", 255, std::string("\x01\xff")), "ff 01ff"},
      {Sprintf("%q", std::string("a\nb\t\"中\"\\")), "\"a\\nb\\t\\\"中\\\"\\\\\""},
      {Sprintf("100%% %v", Error("boom")), "100% boom"},
      {Sprintf("%v", Status()), "<nil>"},
      {Sprintf("%d", std::string("x")), "%!d(string=x)"},
      {Sprintf("%s %s", std::string("only")), "only %!s(MISSING)"},
      {Sprintf("%v", 0.1), "0.1"},
      {Sprintf("%v", 1e21), "1e+21"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(GoFormat, HugeWidthAndPrecisionAreHeld) {
  // Counts past the limit would overflow while read, or ask for gigabytes.
  EXPECT_EQ(Sprintf("%9999999999s", std::string("x")).size(), size_t(kMaxFormatCount));
  // The width is held at 10000, so the 7 is followed by 9999 blanks, and the bar shows that all
  // digits of the count were consumed.
  EXPECT_EQ(Sprintf("%-99999999999999999999d|", 7), "7" + std::string(kMaxFormatCount - 1, ' ') + "|");
  std::string f = Sprintf("%.9999999999f", 1.5);
  EXPECT_EQ(f, "1.5" + std::string(kMaxFormatCount - 1, '0'));
  // Every digit at a long precision: the smallest double has 1074 after the point.
  std::string tiny = Sprintf("%.1074f", 5e-324);
  // "0." and 1074 digits make 1076 characters.
  EXPECT_EQ(tiny.size(), 1076u);
  // 5e-324 is stored as 2^-1074, whose digits are those of 5^1074, and that power ends in 5625. A
  // renderer that stops early would end in zeros.
  EXPECT_EQ(tiny.substr(tiny.size() - 4), "5625");
}

}  // namespace
}  // namespace base
